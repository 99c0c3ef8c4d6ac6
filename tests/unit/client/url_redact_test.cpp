#include "lib/client/url_redact.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace routegate::client {
namespace {

// An empty password, as in "u:@", is masked too: the colon alone decides it.
TEST(RedactedUrl, ParsedUrls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://h:8002/route?q=1", "http://h:8002/route?q=1"},
      {"http://user@h/route", "http://user@h/route"},
      {"http://user:secret@h/route", "http://user:***@h/route"},
      {"https://u:p%40ss@h/", "https://u:***@h/"},
      {"http://u:@h/", "http://u:***@h/"},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(redactedUrl(*u), c.out);
  }
}

// A fragment is dropped from the result, and its "#" also ends the host part, so the "@" in
// "#x:y@z" does not count as the last one.
TEST(RedactedUrl, TextsThatMayNotParse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:pw@h\t/x#frag", "http://u:***@h\t/x"},
      {"http://u:p@w@h/x@y", "http://u:***@h/x@y"}, // the last "@" before the path
      {"http://h/x?a=b:c@d", "http://h/x?a=b:c@d"}, // "@" only in the path: nothing to hide
      {"http://u@h/", "http://u@h/"},
      {"no scheme at all", "no scheme at all"},
      {"http://u:pw@h#x:y@z", "http://u:***@h"},
      {"x://u:pw@[::1", "x://u:***@[::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redactedUrlText(c.in), c.out) << c.in;
}

// The whole text, for a fault in the fragment: the password found before the "#" is hidden, and
// an "@" in the fragment changes nothing.
TEST(RedactedUrl, TextsWithTheirFragment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:pw@h#x:y@z", "http://u:***@h#x:y@z"},
      {"http://h/#u:pw@x", "http://h/#u:pw@x"},
      {"http://u:pw@h/x#a b", "http://u:***@h/x#a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redactedUrlText(c.in, true), c.out) << c.in;
}

} // namespace
} // namespace routegate::client
