/*
 * Builds the text around the parts of a multipart body and computes the body's length from those
 * same strings, so the length follows any change to the framing.
 */
#include "lib/files/multipart.hpp"

#include <sys/random.h>

#include <cerrno>

namespace routegate::files {

std::optional<std::string> randomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // May deliver fewer bytes than asked, or be interrupted by a signal, hence the loop.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string MultipartFraming::partHeader(const ByteRange& range, bool first) const {
  std::string s;
  s.reserve(boundary_.size() + contentType_.size() + 80);
  // This line break belongs to the delimiter, not to the preceding part's data.
  if (!first) s += "\r\n";
  s += "--";
  s += boundary_;
  s += "\r\nContent-Range: ";
  s += range.contentRange(fileSize_);
  s += "\r\nContent-Type: ";
  s += contentType_;
  s += "\r\n\r\n";
  return s;
}

std::string MultipartFraming::closing() const {
  std::string s = "\r\n--";
  s += boundary_;
  s += "--\r\n";
  return s;
}

// The `first` flags here must match those used when sending, or the length is off by two bytes.
std::uint64_t MultipartFraming::bodyLength(const std::vector<ByteRange>& ranges) const {
  std::uint64_t n = closing().size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    n += partHeader(ranges[i], i == 0).size() + ranges[i].length;
  }
  return n;
}

} // namespace routegate::files
