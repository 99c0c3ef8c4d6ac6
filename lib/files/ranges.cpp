/*
 * Turns a "Range" value into start and length pairs cut to the file's size. parseRange walks the
 * elements left to right and stops at the first syntax error it meets. Ranges are neither sorted
 * nor merged, so overlapping ones can make totalLength exceed the file's size.
 */
#include "lib/files/ranges.hpp"

#include <limits>
#include <optional>

namespace routegate::files {
namespace {

constexpr std::string_view listSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(listSpace);
  // Blank text returns here, as substr would throw at npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(listSpace);
  return s.substr(b, e - b + 1);
}

// Decimal, an optional leading "+", no sign otherwise, at most 2^63 - 1.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap: at 922337203685477580 a further 7 is accepted
    // and an 8 refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

} // namespace

// Needs a length of at least 1, which parseRange ensures for the ranges it keeps; start 500 and
// length 500 give last byte 499 + 500 = 999.
std::string ByteRange::contentRange(std::uint64_t size) const {
  std::string s = "bytes ";
  s += std::to_string(start);
  s += '-';
  s += std::to_string(start + length - 1);
  s += '/';
  s += std::to_string(size);
  return s;
}

RangeSpec parseRange(std::string_view value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  RangeSpec out;
  if (value.substr(0, unit.size()) != unit) {
    out.status = RangeStatus::invalid;
    return out;
  }
  std::string_view rest = value.substr(unit.size());
  bool leftOut = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view elem = trim(rest.substr(0, comma));
    bool last = comma == std::string_view::npos;
    if (!last) rest.remove_prefix(comma + 1);
    // Blank elements are skipped: "bytes=0-1,,2-3" gives two ranges.
    if (!elem.empty()) {
      auto dash = elem.find('-');
      if (dash == std::string_view::npos) {
        out.status = RangeStatus::invalid;
        break;
      }
      std::string_view first = trim(elem.substr(0, dash));
      std::string_view second = trim(elem.substr(dash + 1));
      if (first.empty()) {
        // -n: the last n bytes.
        if (second.empty() || second.front() == '-') {
          out.status = RangeStatus::invalid;
          break;
        }
        auto n = parseNumber(second);
        if (!n) {
          out.status = RangeStatus::invalid;
          break;
        }
        // A suffix longer than the file means the whole file: "-500" of 200 bytes gives start 0,
        // length 200.
        std::uint64_t len = *n < size ? *n : size;
        // A zero-length suffix selects no byte: it would need a "Content-Range" whose last byte
        // comes before its first, so it counts as overlapping nothing.
        if (len == 0) {
          leftOut = true;
        } else {
          out.ranges.push_back({size - len, len});
        }
      } else {
        auto start = parseNumber(first);
        if (!start) {
          out.status = RangeStatus::invalid;
          break;
        }
        // Past this test the size is at least 1, so the subtractions below cannot wrap.
        if (*start >= size) {
          leftOut = true;
        } else if (second.empty()) {
          out.ranges.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(second);
          if (!end || *end < *start) {
            out.status = RangeStatus::invalid;
            break;
          }
          // Both ends are inclusive: of 1000 bytes, "900-2000" stops at 999 and has length 100.
          std::uint64_t stop = *end >= size ? size - 1 : *end;
          out.ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (last) break;
  }
  if (out.status == RangeStatus::invalid) {
    // Ranges gathered before the error go too, so an invalid result carries none.
    out.ranges.clear();
    return out;
  }
  // One kept range is enough to stay ok, and so is an empty file, where "bytes=0-" yields no
  // ranges.
  if (leftOut && out.ranges.empty() && size > 0) out.status = RangeStatus::noOverlap;
  return out;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
  std::uint64_t sum = 0;
  for (const auto& r : ranges) {
    // Compares against the room left, since the sum itself could already have wrapped.
    if (sum > std::numeric_limits<std::uint64_t>::max() - r.length) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    sum += r.length;
  }
  return sum;
}

} // namespace routegate::files
