#pragma once
// Header fields of a request or an answer: canonical name -> the values, in the order they came.
#include <boost/asio/execution_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace routegate {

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

// A set of up to `flatMost` names keeps its fields in one array, in the order they came, with
// a small index in name order beside it: a search is a few comparisons and a new field moves a
// few bytes of the index. Past that many names (a client sending thousands of fields) the
// fields move to a tree, so that even the largest header block costs n log n.
// The array of a set that goes away (destroyed, or emptied by being assigned to) goes to a small
// cache of the running event loop's (FieldStoreCache, one of its caches), strings and all, and
// the next set made on that loop takes it: the field sets of a request, of its relayed exchange
// and of their answers cost no allocation once the loop has served a few.
// Iteration is in name order, as every header block is written. A value pointer from find()
// holds until the set next changes.
class Fields {
public:
  using Values = std::vector<std::string>;
  struct Field {
    std::string name;
    Values values;
  };
  static constexpr std::size_t flatMost = 32;

  // The standard containers' name, which range-for and the algorithms read as such.
  class const_iterator { // NOLINT(readability-identifier-naming)
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    const_iterator() = default;
    reference operator*() const { return tree_ ? *treeAt_->second : slots_[*orderAt_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (tree_)
        ++treeAt_;
      else
        ++orderAt_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const {
      return tree_ ? treeAt_ == o.treeAt_ : orderAt_ == o.orderAt_;
    }

  private:
    friend class Fields;
    using TreeIterator = std::map<std::string_view, Field*, std::less<>>::const_iterator;
    const Field* slots_ = nullptr;
    const std::uint8_t* orderAt_ = nullptr;
    TreeIterator treeAt_{};
    bool tree_ = false;
  };

  Fields();
  Fields(const Fields& other);
  Fields(Fields&& other) noexcept;
  Fields& operator=(const Fields& other);
  Fields& operator=(Fields&& other) noexcept;
  ~Fields();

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
  // Empties the set; the array stays, for the fields to come.
  void clear();

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

private:
  struct Tree;
  // The slot of `name` in a flat set, or -1.
  int slotOf(std::string_view name) const;
  // Where a new `name` goes in the name order of a flat set.
  std::size_t position(std::string_view name) const;
  // The values of a new field `name` at `position`; `value` is what it is about to get (copied
  // into `keep` while the array grows, in case it lies in it).
  Values& insertAt(std::size_t position, std::string_view name, std::string_view& value,
                   std::string& keep);
  void toTree();
  void copyFrom(const Fields& other);
  // The first field in name order, or (`last`) the end.
  const_iterator at(bool last) const;

  std::vector<Field> slots_; // [0, count_) in use, in arrival order; the rest spare
  std::array<std::uint8_t, flatMost> order_{};
  std::uint32_t count_ = 0;
  std::unique_ptr<Tree> tree_;
};

// Spare field arrays of one loop: enough for the field sets that a few dozen exchanges in
// flight give back between two of their requests. Strings that grew past a usual header's size
// are freed first, so the cache stays small whatever passed through it.
class FieldStoreCache final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit FieldStoreCache(boost::asio::execution_context& ctx);
  FieldStoreCache(const FieldStoreCache&) = delete;
  FieldStoreCache& operator=(const FieldStoreCache&) = delete;
  // A spare array, or an empty one.
  std::vector<Fields::Field> take();
  // Keeps `slots` (every field in it emptied) when there is room; frees it otherwise.
  void keep(std::vector<Fields::Field>&& slots);
  std::size_t size() const { return stores_.size(); }

private:
  void shutdown() override {}

  std::vector<std::vector<Fields::Field>> stores_;
};

} // namespace routegate
