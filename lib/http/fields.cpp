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

void Fields::add(std::string_view name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), Values{}).first;
  it->second.push_back(std::move(value));
}

void Fields::set(std::string_view name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), Values{}).first;
  it->second.assign(1, std::move(value));
}

void Fields::erase(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

} // namespace routegate::http
