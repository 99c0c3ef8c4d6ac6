/*
 * Sorts a set of awkward names and compares the listing lines built from them, since link and
 * visible text are escaped by different rules: percent escapes in the link, HTML entities in the
 * text.
 */
#include "lib/files/listing.hpp"

#include <gtest/gtest.h>

namespace routegate::files {
namespace {

TEST(Listing, LinesEscapeLinkAndName) {
  std::vector<DirEntry> entries = {
      {"x&y", false},          {"c:d", false}, {"b", false},       {"a dir", true},
      {"<\"'>", false},        {"#%?", false}, {".hidden", false}, {"\xc3\xa9\x01", false},
      {"-._~$&+,:;=@", false}, {"B", false},
  };
  sortEntries(entries);
  std::string out;
  for (const auto& e : entries)
    appendListingLine(out, e);
  // Order is by unsigned byte, so "B" precedes "a dir" and "\xc3" comes last. A name with a colon
  // gets "./" in front, or "c:d" would read as a scheme.
  EXPECT_EQ(out, "<a href=\"%23%25%3F\">#%?</a>\n"
                 "<a href=\"./-._~$&+,:;=@\">-._~$&amp;+,:;=@</a>\n"
                 "<a href=\".hidden\">.hidden</a>\n"
                 "<a href=\"%3C%22%27%3E\">&lt;&#34;&#39;&gt;</a>\n"
                 "<a href=\"B\">B</a>\n"
                 "<a href=\"a%20dir/\">a dir/</a>\n"
                 "<a href=\"b\">b</a>\n"
                 "<a href=\"./c:d\">c:d</a>\n"
                 "<a href=\"x&y\">x&amp;y</a>\n"
                 "<a href=\"%C3%A9%01\">\xc3\xa9\x01</a>\n");
}

} // namespace
} // namespace routegate::files
