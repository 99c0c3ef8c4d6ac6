// libFuzzer target for the Range field and the multipart/byteranges framing built from it. Every
// kept range lies inside the file and is not empty; a rejection keeps no range; and for ranges the
// file server would send, the framing is exactly as long as announced and reads back, part by
// part, as the bytes of each range.
#include "fuzz_check.hpp"
#include "lib/files/multipart.hpp"
#include "lib/files/ranges.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace routegate::fuzz {
namespace {

using files::ByteRange;
using files::RangeStatus;

constexpr std::string_view boundary =
    "3d6b6a416f9b5a2c1e0f4d7c8b9a0e1f2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view contentType = "text/plain; charset=utf-8";

char fileByte(std::uint64_t at) { return static_cast<char>('a' + at % 23); }

std::uint64_t number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  FUZZ_CHECK(ec == std::errc() && p == s.data() + s.size());
  return v;
}

void checkContentRange(const ByteRange& r, std::uint64_t size) {
  std::string text = r.contentRange(size);
  std::string_view s = text;
  FUZZ_CHECK(s.substr(0, 6) == "bytes ");
  s.remove_prefix(6);
  auto dash = s.find('-'), slash = s.find('/');
  FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  FUZZ_CHECK(number(s.substr(0, dash)) == r.start);
  FUZZ_CHECK(number(s.substr(dash + 1, slash - dash - 1)) == r.start + r.length - 1);
  FUZZ_CHECK(number(s.substr(slash + 1)) == size);
}

// Reads a multipart/byteranges body back and compares each part with its range.
void checkBody(std::string_view body, const std::vector<ByteRange>& ranges, std::uint64_t size) {
  const std::string delimiter = "--" + std::string(boundary) + "\r\n";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) {
      FUZZ_CHECK(body.substr(0, 2) == "\r\n");
      body.remove_prefix(2);
    }
    FUZZ_CHECK(body.substr(0, delimiter.size()) == delimiter);
    body.remove_prefix(delimiter.size());
    auto end = body.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string expected = "Content-Range: " + ranges[i].contentRange(size) +
                           "\r\nContent-Type: " + std::string(contentType);
    FUZZ_CHECK(body.substr(0, end) == expected);
    body.remove_prefix(end + 4);
    FUZZ_CHECK(body.size() >= ranges[i].length);
    for (std::uint64_t k = 0; k < ranges[i].length; ++k)
      FUZZ_CHECK(body[k] == fileByte(ranges[i].start + k));
    body.remove_prefix(ranges[i].length);
  }
  FUZZ_CHECK(body == "\r\n--" + std::string(boundary) + "--\r\n");
}

} // namespace
} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  using namespace routegate::files;
  Bytes in(data, size);
  // Mostly small files, whose bodies are built and read back; now and then any size a file
  // can have.
  std::uint64_t fileSize = 0;
  switch (in.byte() % 4) {
  case 0: fileSize = in.byte() % 64; break;
  case 1: fileSize = (std::uint64_t{in.byte()} << 8) | in.byte(); break;
  case 2: fileSize = in.u64() & std::numeric_limits<std::int64_t>::max(); break;
  default: fileSize = 0; break;
  }
  std::string_view value = in.rest();
  RangeSpec parsed = parseRange(value, fileSize);

  if (parsed.status != RangeStatus::ok) FUZZ_CHECK(parsed.ranges.empty());
  if (parsed.status == RangeStatus::noOverlap) FUZZ_CHECK(fileSize > 0);
  if (fileSize == 0) FUZZ_CHECK(parsed.ranges.empty());
  // Each kept range came from one list element.
  std::size_t elements = 1;
  for (char c : value)
    elements += c == ',';
  FUZZ_CHECK(parsed.ranges.size() <= elements);

  unsigned __int128 sum = 0;
  for (const ByteRange& r : parsed.ranges) {
    FUZZ_CHECK(r.length > 0);
    FUZZ_CHECK(r.start < fileSize);
    FUZZ_CHECK(r.length <= fileSize - r.start);
    checkContentRange(r, fileSize);
    sum += r.length;
  }
  std::uint64_t total = totalLength(parsed.ranges);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  FUZZ_CHECK(total == (sum > max ? max : static_cast<std::uint64_t>(sum)));

  // The file server sends ranges only while they hold no more than the file.
  if (parsed.ranges.size() < 2 || total > fileSize) return 0;
  MultipartFraming framing(boundary, contentType, fileSize);
  unsigned __int128 announced = framing.closing().size();
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i)
    announced += framing.partHeader(parsed.ranges[i], i == 0).size() + parsed.ranges[i].length;
  FUZZ_CHECK(framing.bodyLength(parsed.ranges) == announced);
  if (fileSize > 4096) return 0;
  std::string body;
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
    body += framing.partHeader(parsed.ranges[i], i == 0);
    for (std::uint64_t k = 0; k < parsed.ranges[i].length; ++k)
      body.push_back(fileByte(parsed.ranges[i].start + k));
  }
  body += framing.closing();
  FUZZ_CHECK(body.size() == framing.bodyLength(parsed.ranges));
  checkBody(body, parsed.ranges, fileSize);
  return 0;
}
