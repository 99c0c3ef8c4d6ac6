#include "lib/base/fields.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/loop_caches.hpp"

#include <algorithm>
#include <array>
#include <deque>

namespace routegate {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c)
    t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto tokenTable = makeTokenTable();

} // namespace

bool isTokenChar(char c) { return tokenTable[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tokenTable[c]) return false;
  return true;
}

namespace {
constexpr std::array<char, 256> makeCaseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    char v = static_cast<char>(c);
    if (upper && c >= 'a' && c <= 'z') v = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') v = static_cast<char>(c - 'A' + 'a');
    t[c] = v;
  }
  return t;
}
constexpr auto upperTable = makeCaseTable(true);
constexpr auto lowerTable = makeCaseTable(false);
} // namespace

CanonicalName::CanonicalName(std::string_view name) : view_(name) {
  char* out = small_;
  if (name.size() > sizeof small_) {
    large_.resize(name.size());
    out = large_.data();
  }
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!tokenTable[c]) return; // not a token: left as it is
    char d = upper ? upperTable[c] : lowerTable[c];
    out[i] = d;
    upper = d == '-';
  }
  if (!name.empty()) view_ = std::string_view(out, name.size());
}

// Past `flatMost` names. The tree's keys view the names of the fields in `store`, which never
// move; a field erased from the tree stays in the store, emptied.
struct Fields::Tree {
  std::deque<Field> store;
  std::map<std::string_view, Field*, std::less<>> byName;
};

namespace {

constexpr std::size_t maxCachedStores = 128;
constexpr std::size_t maxKeptBytes = 512;

// Empties a field for reuse, keeping the name's string and the first value's, with their room,
// unless they grew past a usual header's size.
void scrub(Fields::Field& f) {
  if (f.name.capacity() > maxKeptBytes) std::string().swap(f.name);
  f.name.clear();
  if (f.values.size() > 1) f.values.resize(1);
  if (!f.values.empty()) {
    if (f.values.front().capacity() > maxKeptBytes) std::string().swap(f.values.front());
    f.values.front().clear();
  }
}

// `values` holds exactly `value` afterwards; a string kept from an earlier field is reused.
void storeOnly(Fields::Values& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  values.front().assign(value);
}

} // namespace

Fields::Fields() = default;

Fields::Fields(const Fields& other) { copyFrom(other); }

Fields::Fields(Fields&& other) noexcept
    : slots_(std::move(other.slots_)), order_(other.order_), count_(std::exchange(other.count_, 0)),
      tree_(std::move(other.tree_)) {
  other.slots_.clear();
}

Fields& Fields::operator=(const Fields& other) {
  if (this != &other) {
    clear();
    copyFrom(other);
  }
  return *this;
}

Fields& Fields::operator=(Fields&& other) noexcept {
  if (this != &other) {
    clear();
    slots_.swap(other.slots_);
    order_ = other.order_;
    count_ = std::exchange(other.count_, 0);
    tree_.swap(other.tree_);
  }
  return *this;
}

Fields::~Fields() {
  clear();
  if (slots_.capacity() == 0) return;
  // Off a loop there is no cache: the array is freed.
  if (auto* cache = LoopCaches::find<FieldStoreCache>()) cache->keep(std::move(slots_));
}

int Fields::slotOf(std::string_view name) const {
  // Lengths differ for most names: a scan of the few fields in arrival order is cheaper than a
  // search in name order, which compares bytes at every step.
  const Field* slots = slots_.data();
  for (std::uint32_t i = 0; i < count_; ++i)
    if (slots[i].name.size() == name.size() &&
        std::char_traits<char>::compare(slots[i].name.data(), name.data(), name.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

std::size_t Fields::position(std::string_view name) const {
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (std::string_view(slots_[order_[mid]].name) < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Fields::Values& Fields::insertAt(std::size_t at, std::string_view name, std::string_view& value,
                                 std::string& keep) {
  if (count_ == slots_.size()) {
    if (slots_.capacity() == 0) {
      if (auto* cache = LoopCaches::find<FieldStoreCache>()) slots_ = cache->take();
    }
    if (count_ == slots_.size()) {
      if (slots_.size() == slots_.capacity()) {
        // Growing moves the fields: a name or value that lies in one of them is copied first.
        keep.assign(name).append(value);
        name = std::string_view(keep).substr(0, name.size());
        value = std::string_view(keep).substr(name.size());
      }
      slots_.emplace_back();
    }
  }
  const auto slot = static_cast<std::uint8_t>(count_);
  slots_[slot].name.assign(name);
  std::copy_backward(order_.begin() + at, order_.begin() + count_, order_.begin() + count_ + 1);
  order_[at] = slot;
  ++count_;
  return slots_[slot].values;
}

void Fields::toTree() {
  tree_ = std::make_unique<Tree>();
  for (std::size_t i = 0; i < count_; ++i) {
    Field& f = tree_->store.emplace_back(std::move(slots_[order_[i]]));
    tree_->byName.emplace_hint(tree_->byName.end(), f.name, &f);
  }
  for (std::size_t i = 0; i < count_; ++i)
    scrub(slots_[i]);
  count_ = 0;
}

const Fields::Values* Fields::find(std::string_view name) const {
  if (tree_) {
    auto it = tree_->byName.find(name);
    return it == tree_->byName.end() ? nullptr : &it->second->values;
  }
  int slot = slotOf(name);
  return slot < 0 ? nullptr : &slots_[static_cast<std::size_t>(slot)].values;
}

Fields::Values* Fields::find(std::string_view name) {
  return const_cast<Values*>(static_cast<const Fields&>(*this).find(name));
}

std::string_view Fields::get(std::string_view name) const {
  const Values* v = find(name);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

bool Fields::hasToken(std::string_view name, std::string_view token) const {
  const Values* values = find(name);
  if (!values) return false;
  for (std::string_view rest : *values) {
    for (;;) {
      std::size_t comma = rest.find(',');
      if (equalsIgnoreCase(trimSpaceTab(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The room is reserved once, so that giving an array back (from destructors and moves) never
// allocates; without it, arrays are simply freed.
FieldStoreCache::FieldStoreCache(boost::asio::execution_context& ctx) : service(ctx) {
  try {
    stores_.reserve(maxCachedStores);
  } catch (...) {
  }
}

std::vector<Fields::Field> FieldStoreCache::take() {
  if (stores_.empty()) return {};
  std::vector<Fields::Field> slots = std::move(stores_.back());
  stores_.pop_back();
  return slots;
}

void FieldStoreCache::keep(std::vector<Fields::Field>&& slots) {
  if (stores_.size() >= stores_.capacity() || slots.capacity() > Fields::flatMost) {
    std::vector<Fields::Field>().swap(slots);
    return;
  }
  stores_.push_back(std::move(slots));
}

void Fields::copyFrom(const Fields& other) {
  for (const Field& f : other) {
    Values* mine = find(f.name);
    if (!mine) {
      add(f.name, "");
      mine = find(f.name);
    }
    mine->assign(f.values.begin(), f.values.end());
  }
}

void Fields::add(std::string_view name, std::string_view value) {
  std::string keep; // a copy of `value` when the fields it may lie in are about to move
  if (!tree_) {
    if (int slot = slotOf(name); slot >= 0) {
      slots_[static_cast<std::size_t>(slot)].values.emplace_back(value);
      return;
    }
    if (count_ < flatMost) {
      Values& values = insertAt(position(name), name, value, keep);
      storeOnly(values, value);
      return;
    }
    keep.assign(value);
    value = keep;
    toTree();
  }
  auto& byName = tree_->byName;
  auto it = byName.lower_bound(name);
  if (it != byName.end() && it->first == name) {
    it->second->values.emplace_back(value);
    return;
  }
  Field& f = tree_->store.emplace_back(Field{std::string(name), Values{std::string(value)}});
  byName.emplace_hint(it, f.name, &f);
}

void Fields::set(std::string_view name, std::string_view value) {
  if (Values* values = find(name)) {
    // The values being replaced go before `value` is stored: a part of one is copied first.
    auto within = [&](const std::string& v) {
      return value.data() >= v.data() && value.data() < v.data() + v.size();
    };
    if (std::any_of(values->begin(), values->end(), within)) {
      std::string keep(value);
      storeOnly(*values, keep);
      return;
    }
    storeOnly(*values, value);
    return;
  }
  add(name, value);
}

void Fields::erase(std::string_view name) {
  if (tree_) {
    auto it = tree_->byName.find(name);
    if (it == tree_->byName.end()) return;
    Field* f = it->second;
    tree_->byName.erase(it);
    scrub(*f);
    return;
  }
  int found = slotOf(name);
  if (found < 0) return;
  const auto slot = static_cast<std::uint8_t>(found);
  std::size_t at = 0;
  while (order_[at] != slot)
    ++at;
  std::copy(order_.begin() + at + 1, order_.begin() + count_, order_.begin() + at);
  const auto last = static_cast<std::uint8_t>(count_ - 1);
  if (slot != last) {
    // The last field in use takes the freed place, so that [0, count_) stays whole.
    std::swap(slots_[slot], slots_[last]);
    for (std::size_t i = 0; i + 1 < count_; ++i)
      if (order_[i] == last) order_[i] = slot;
  }
  scrub(slots_[last]);
  --count_;
}

void Fields::clear() {
  tree_.reset();
  for (std::size_t i = 0; i < count_; ++i)
    scrub(slots_[i]);
  count_ = 0;
}

Fields::const_iterator Fields::at(bool last) const {
  const_iterator it;
  if (tree_) {
    it.tree_ = true;
    it.treeAt_ = last ? tree_->byName.end() : tree_->byName.begin();
  } else {
    it.slots_ = slots_.data();
    it.orderAt_ = order_.data() + (last ? count_ : 0);
  }
  return it;
}

Fields::const_iterator Fields::begin() const { return at(false); }

Fields::const_iterator Fields::end() const { return at(true); }

std::size_t Fields::size() const { return tree_ ? tree_->byName.size() : count_; }

} // namespace routegate
