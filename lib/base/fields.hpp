#pragma once
// Header fields of a request or an answer: canonical name -> ordered list of values.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::http {

// True when every byte of `s` is an RFC 9110 token character (and `s` is not empty).
bool isToken(std::string_view s);
bool isTokenChar(char c);
// True when `v` holds no control character but tab: a value can neither end its line nor split
// the header block. Inline and without an early exit: it runs over every received value.
inline bool validFieldValue(std::string_view v) {
  unsigned bad = 0;
  for (unsigned char c : v)
    bad |= unsigned(c < 0x20 && c != '\t') | unsigned(c == 0x7f);
  return bad == 0;
}

// A field name in canonical form: first letter and each letter after a hyphen upper case, the
// rest lower case; a name holding a byte outside the token set is left unchanged. Made on the
// stack for names of the usual length, for storing a received field without a string of its
// own, as in `fields.add(CanonicalName(name).view(), value)`.
class CanonicalName {
public:
  explicit CanonicalName(std::string_view name);
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;
  std::string_view view() const { return view_; }

private:
  char small_[64];
  std::string large_;
  std::string_view view_;
};

// The map nodes, value lists and strings of erased, cleared and destroyed fields go to a small
// cache of the running event loop's (FieldNodeCache, in its LoopCaches), from which the next
// fields made on that loop take them: the field sets of a request, of its relayed exchange and
// of their answers cost no allocation once the loop has served a few.
class Fields {
public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  Fields() = default;
  Fields(const Fields& other) { copyFrom(other); }
  Fields(Fields&&) noexcept = default;
  Fields& operator=(const Fields& other) {
    if (this != &other) {
      clear();
      copyFrom(other);
    }
    return *this;
  }
  Fields& operator=(Fields&& other) noexcept {
    if (this != &other) {
      clear();
      map_.swap(other.map_);
    }
    return *this;
  }
  ~Fields() { clear(); }

  // Names are used exactly as given: callers pass canonical names.
  const Values* find(std::string_view name) const;
  Values* find(std::string_view name);
  // First value, or "" when the field is absent or has no values.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // True when a value of the field, read as a comma-separated list, holds `token` (letter case
  // ignored), as "Connection: keep-alive, close" holds "close".
  bool hasToken(std::string_view name, std::string_view token) const;
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear();

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

private:
  // The field `name`, made (from a cached node when there is one) with no values when absent.
  Values& slot(std::string_view name);
  // A new field `name` at `hint`, the place lower_bound gave for it.
  Values& insertAt(Map::iterator hint, std::string_view name);
  void copyFrom(const Fields& other);

  Map map_;
};

// Spare nodes of one loop: enough for the field sets that a few dozen exchanges in flight give
// back between two of their requests. A node whose strings grew past a usual header's size is
// freed instead, so the cache stays small whatever passed through it.
class FieldNodeCache {
public:
  FieldNodeCache();
  FieldNodeCache(const FieldNodeCache&) = delete;
  FieldNodeCache& operator=(const FieldNodeCache&) = delete;
  // A spare node, or an empty one.
  Fields::Map::node_type take();
  // Keeps `node` when it is worth keeping and there is room; frees it otherwise.
  void keep(Fields::Map::node_type node);
  std::size_t size() const { return nodes_.size(); }

private:
  std::vector<Fields::Map::node_type> nodes_;
};

} // namespace routegate::http
