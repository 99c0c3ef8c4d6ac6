#include "lib/base/fields.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/loop_caches.hpp"

#include <array>

namespace routegate::http {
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

const Fields::Values* Fields::find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

Fields::Values* Fields::find(std::string_view name) {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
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

namespace {

constexpr std::size_t maxCachedNodes = 256;
constexpr std::size_t maxCachedBytes = 512;
constexpr std::size_t maxCachedValues = 4;

bool worthKeeping(const Fields::Map::node_type& node) {
  const Fields::Values& values = node.mapped();
  if (values.capacity() > maxCachedValues) return false;
  std::size_t bytes = node.key().capacity();
  for (const std::string& v : values)
    bytes += v.capacity();
  return bytes <= maxCachedBytes;
}

// Off a loop there is no cache: nodes are made and freed.
void keep(Fields::Map::node_type node) {
  if (LoopCaches* caches = LoopCaches::current()) caches->fieldNodes.keep(std::move(node));
}

} // namespace

// The room is reserved once, so that giving a node back (from destructors and moves) never
// allocates; without it, nodes are simply freed.
FieldNodeCache::FieldNodeCache() {
  try {
    nodes_.reserve(maxCachedNodes);
  } catch (...) {
  }
}

Fields::Map::node_type FieldNodeCache::take() {
  if (nodes_.empty()) return {};
  Fields::Map::node_type node = std::move(nodes_.back());
  nodes_.pop_back();
  return node;
}

void FieldNodeCache::keep(Fields::Map::node_type node) {
  if (nodes_.size() < nodes_.capacity() && worthKeeping(node)) nodes_.push_back(std::move(node));
}

Fields::Values& Fields::slot(std::string_view name) {
  auto it = map_.lower_bound(name);
  if (it != map_.end() && it->first == name) return it->second;
  return insertAt(it, name);
}

Fields::Values& Fields::insertAt(Map::iterator hint, std::string_view name) {
  LoopCaches* caches = LoopCaches::current();
  Map::node_type node = caches ? caches->fieldNodes.take() : Map::node_type();
  if (node.empty()) return map_.emplace_hint(hint, std::string(name), Values{})->second;
  node.key().assign(name);
  // The first string stays, with its capacity, for the value about to be stored.
  if (node.mapped().size() > 1) node.mapped().resize(1);
  return map_.insert(hint, std::move(node))->second;
}

namespace {
// `values` holds exactly `value` afterwards; a string kept from a cached node is reused.
void storeOnly(Fields::Values& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  values.front().assign(value);
}
} // namespace

void Fields::copyFrom(const Fields& other) {
  for (const auto& [name, values] : other.map_) {
    Values& mine = slot(name);
    mine.assign(values.begin(), values.end());
  }
}

void Fields::add(std::string_view name, std::string_view value) {
  // One search: where the field is, or where it goes.
  auto it = map_.lower_bound(name);
  if (it != map_.end() && it->first == name) {
    it->second.emplace_back(value);
    return;
  }
  storeOnly(insertAt(it, name), value);
}

void Fields::set(std::string_view name, std::string_view value) { storeOnly(slot(name), value); }

void Fields::erase(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) keep(map_.extract(it));
}

void Fields::clear() {
  while (!map_.empty())
    keep(map_.extract(map_.begin()));
}

} // namespace routegate::http
