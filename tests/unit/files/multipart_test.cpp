// The framing of a multipart/byteranges body: its exact bytes, a length computed beforehand that
// matches what is sent, and the boundary.
#include "lib/files/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace routegate::files {
namespace {

// The body as the file server sends it: each part's header, its bytes, then the close delimiter.
// Without `file` the parts hold filler bytes: only their number matters to the framing.
std::string assemble(const MultipartFraming& f, const std::vector<ByteRange>& ranges,
                     std::string_view file = {}) {
  std::string out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out += f.partHeader(ranges[i], i == 0);
    if (file.empty())
      out.append(ranges[i].length, 'x');
    else
      out += file.substr(ranges[i].start, ranges[i].length);
  }
  out += f.closing();
  return out;
}

TEST(Multipart, FramesTheParts) {
  const std::string file = "0123456789abcdefghij";
  MultipartFraming f("BOUNDARY", "text/plain; charset=utf-8", file.size());
  EXPECT_EQ(assemble(f, {{0, 2}, {10, 10}}, file), "--BOUNDARY\r\n"
                                                   "Content-Range: bytes 0-1/20\r\n"
                                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                                   "\r\n"
                                                   "01"
                                                   "\r\n--BOUNDARY\r\n"
                                                   "Content-Range: bytes 10-19/20\r\n"
                                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                                   "\r\n"
                                                   "abcdefghij"
                                                   "\r\n--BOUNDARY--\r\n");
}

// Content-Length goes out before the body: it must be the size of exactly what follows.
TEST(Multipart, BodyLengthIsTheSizeOfTheBodySent) {
  struct Case {
    const char* name;
    std::uint64_t fileSize;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"two", 20, {{0, 2}, {10, 10}}},
      {"one byte each", 3, {{0, 1}, {1, 1}, {2, 1}}},
      {"overlapping, out of order", 100, {{50, 50}, {0, 60}, {10, 1}}},
      {"numbers of every width",
       123456789,
       {{0, 1}, {9, 1}, {99, 2}, {12345, 100000}, {123456700, 89}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view type : {"text/plain", "application/octet-stream; x=\"y\""}) {
      MultipartFraming f("1a2b3c", type, c.fileSize);
      EXPECT_EQ(f.bodyLength(c.ranges), assemble(f, c.ranges).size());
    }
  }
}

TEST(Multipart, BoundariesAreSixtyLowerCaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::optional<std::string> b = randomBoundary();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 60u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

} // namespace
} // namespace routegate::files
