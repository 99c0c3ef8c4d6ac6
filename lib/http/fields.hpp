#pragma once
// Header fields of a request or an answer: canonical name -> ordered list of values.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::http {

// True when every byte of `s` is an RFC 9110 token character (and `s` is not empty).
bool isToken(std::string_view s);

// First letter and each letter after a hyphen upper case, the rest lower case. A name holding a
// byte outside the token set is returned unchanged.
std::string canonicalFieldName(std::string_view name);

// Fields that are cleared and filled again (those of a connection, one request after another)
// keep their map nodes, value lists and strings for the next use: a request or an answer of
// the usual size costs no allocation.
class Fields {
public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  Fields() = default;
  Fields(const Fields& other) : map_(other.map_) {}
  Fields(Fields&&) noexcept = default;
  Fields& operator=(const Fields& other) {
    if (this != &other) map_ = other.map_;
    return *this;
  }
  Fields& operator=(Fields&&) noexcept = default;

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
  // The field `name`, made (from a spare node when there is one) with no values when absent.
  Values& slot(std::string_view name);
  void keep(Map::node_type node);

  Map map_;
  std::vector<Map::node_type> spare_;
};

} // namespace routegate::http
