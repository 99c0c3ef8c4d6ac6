#pragma once
// The "Range" field of a request for a file of known size (bytes ranges only).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::files {

inline constexpr std::string_view invalidRangeMessage = "invalid range";
inline constexpr std::string_view noOverlapMessage = "invalid range: failed to overlap";

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // "bytes first-last/size"
  std::string contentRange(std::uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus {
  ok,        // `ranges` holds the kept ranges in request order (possibly none)
  invalid,   // a syntax error anywhere: 416 "invalid range"
  noOverlap, // every element lay beyond the end of a non-empty file
};

struct RangeSpec {
  RangeStatus status = RangeStatus::ok;
  std::vector<ByteRange> ranges;
};

RangeSpec parseRange(std::string_view value, std::uint64_t size);

// Sum of the lengths, saturating instead of wrapping.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

} // namespace routegate::files
