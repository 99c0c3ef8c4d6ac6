#include "lib/base/url_path.hpp"

#include <gtest/gtest.h>

namespace routegate {
namespace {

TEST(PercentDecode, DecodesAndRejectsMalformed) {
  EXPECT_EQ(percentDecode("/a%20b%2Fc%7e"), "/a b/c~");
  EXPECT_EQ(percentDecode("%00%FF"), std::string("\0\xff", 2));
  EXPECT_EQ(percentDecode("plain+text"), "plain+text");
  for (const char* bad : {"%", "%4", "a%zz", "%g0", "x%2"})
    EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
}

TEST(EscapePath, KeepsPathCharactersOnly) {
  EXPECT_EQ(escapePath("/AZaz09-._~!$&'()*+,;=:@/"), "/AZaz09-._~!$&'()*+,;=:@/");
  EXPECT_EQ(escapePath("/a b?c#d%e\"<>[]\\^`{|}"),
            "/a%20b%3Fc%23d%25e%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(escapePath(std::string("\0\x7f\x80\xff", 4)), "%00%7F%80%FF");
}

TEST(UrlPath, KeepsRawPathOnlyWhenItDiffers) {
  struct Case {
    const char* sent;
    const char* path;
    const char* rawPath;
  };
  const Case cases[] = {
      {"/static/app.js", "/static/app.js", ""},
      {"/a%20b", "/a b", ""},
      {"/%73tatic/x", "/static/x", "/%73tatic/x"},
      {"/%2E%2E/x", "/../x", "/%2E%2E/x"},
      {"/a%2fb", "/a/b", "/a%2fb"},
      {"/a%2Fb", "/a/b", "/a%2Fb"},
      {"/x[1]", "/x[1]", "/x[1]"},
      {"/a b", "/a b", ""}, // not a valid encoding: the standard one is used instead
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    UrlPath u;
    ASSERT_TRUE(u.setEscapedPath(c.sent));
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.escapedPath(), *c.rawPath ? std::string(c.rawPath) : escapePath(c.path));
  }
}

TEST(UrlPath, MalformedEscapeLeavesPathAlone) {
  UrlPath u;
  ASSERT_TRUE(u.setEscapedPath("/%41"));
  EXPECT_FALSE(u.setEscapedPath("/%4"));
  EXPECT_EQ(u.path, "/A");
  EXPECT_EQ(u.escapedPath(), "/%41");
}

} // namespace
} // namespace routegate
