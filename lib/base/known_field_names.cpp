/*
 * Builds a table of canonical header names during static initialization, indexed by Beast's field
 * enum, and answers lookups with views into it, without allocating.
 */
#include "lib/base/known_field_names.hpp"

#include "lib/base/fields.hpp"

#include <array>
#include <string>

namespace routegate {
namespace {

using boost::beast::http::field;

constexpr std::size_t fieldCount = static_cast<std::size_t>(field::xref) + 1;

std::array<std::string, fieldCount> makeNames() {
  std::array<std::string, fieldCount> names;
  // Starts at 1: entry 0, field::unknown, stays empty, which is what knownFieldName returns for
  // it.
  for (std::size_t i = 1; i < fieldCount; ++i) {
    auto text = boost::beast::http::to_string(static_cast<field>(i));
    names[i] = std::string(CanonicalName(std::string_view(text.data(), text.size())).view());
  }
  return names;
}

const std::array<std::string, fieldCount> names = makeNames();

} // namespace

std::string_view knownFieldName(field f) {
  auto i = static_cast<std::size_t>(f);
  return i < fieldCount ? std::string_view(names[i]) : std::string_view();
}

} // namespace routegate
