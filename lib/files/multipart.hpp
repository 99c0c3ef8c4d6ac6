#pragma once
// The framing of a multipart/byteranges body, sized exactly before it is sent.
#include "lib/files/ranges.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::files {

// 30 bytes from the system's cryptographic source as 60 lower-case hex digits; nullopt when the
// source fails.
std::optional<std::string> randomBoundary();

class MultipartFraming {
public:
  MultipartFraming(std::string_view boundary, std::string_view contentType, std::uint64_t fileSize)
      : boundary_(boundary), contentType_(contentType), fileSize_(fileSize) {}

  // What comes before the part's bytes: the delimiter and the part's fields.
  std::string partHeader(const ByteRange& range, bool first) const;
  // The close delimiter.
  std::string closing() const;
  // The exact byte size of the whole body.
  std::uint64_t bodyLength(const std::vector<ByteRange>& ranges) const;

private:
  std::string_view boundary_;
  std::string_view contentType_;
  std::uint64_t fileSize_;
};

} // namespace routegate::files
