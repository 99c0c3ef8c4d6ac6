/*
 * Stores header fields as names with lists of values, and checks and normalizes names. Removed map
 * nodes go to a spare list, from which slot() refills the map, so that a reused field set saves
 * allocations; set() overwrites the stale value such a node carries.
 */
#include "lib/http/fields.hpp"

#include "lib/base/ascii.hpp"

#include <array>

namespace routegate::http {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // The string_view leaves out the literal's closing NUL, which is no token character.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto tokenTable = makeTokenTable();

} // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tokenTable[c]) return false;
  return true;
}

// "content-type" becomes "Content-Type" and "ETAG" becomes "Etag"; a name that is no token comes
// back unchanged.
std::string canonicalFieldName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

const Fields::Values* Fields::find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

Fields::Values* Fields::find(std::string_view name) {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// Gives the first value only; an absent field and an empty value look the same.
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
      // For "upgrade, Close" the first round compares "upgrade", the second "Close" without its
      // space, which matches "close". Without a comma, the whole rest is compared.
      if (equalsIgnoreCase(trimSpaceTab(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {
// Spare nodes kept per field set: enough for a browser's request.
constexpr std::size_t maxSpareNodes = 24;
} // namespace

// The returned list may hold old values, of the field itself or of a recycled node, so the caller
// must overwrite them.
Fields::Values& Fields::slot(std::string_view name) {
  auto it = map_.lower_bound(name);
  if (it != map_.end() && it->first == name) return it->second;
  if (spare_.empty()) return map_.emplace_hint(it, std::string(name), Values{})->second;
  Map::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key().assign(name);
  // The first string stays, with its capacity, for the value about to be stored.
  if (node.mapped().size() > 1) node.mapped().resize(1);
  Values& values = map_.insert(it, std::move(node))->second;
  return values;
}

void Fields::keep(Map::node_type node) {
  // With the list full, the node is freed on return.
  if (spare_.size() < maxSpareNodes) spare_.push_back(std::move(node));
}

void Fields::add(std::string_view name, std::string_view value) {
  // Appending is right only for a field already present; a new one goes through set(), or a
  // recycled node's old value would stay in front.
  auto it = map_.find(name);
  if (it != map_.end()) {
    it->second.emplace_back(value);
    return;
  }
  set(name, value);
}

void Fields::set(std::string_view name, std::string_view value) {
  Values& values = slot(name);
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  values.resize(1);
  values.front().assign(value);
}

void Fields::erase(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) keep(map_.extract(it));
}

void Fields::clear() {
  while (!map_.empty()) {
    // With 30 fields and no spares, 24 nodes are kept and the other 6 freed together.
    if (spare_.size() >= maxSpareNodes) {
      map_.clear();
      break;
    }
    keep(map_.extract(map_.begin()));
  }
}

} // namespace routegate::http
