#include "lib/base/clean_path.hpp"

#include <gtest/gtest.h>

namespace routegate {
namespace {

TEST(CleanPath, BothTrailingSlashModes) {
  struct Case {
    const char* in;
    const char* keep;   // keepTrailingSlash = true
    const char* noKeep; // keepTrailingSlash = false
  };
  const Case cases[] = {
      {"", "/", "/"},
      {"/", "/", "/"},
      {"a", "/a", "/a"},
      {"a/", "/a/", "/a"},
      {"//a///b", "/a/b", "/a/b"},
      {"/a/b//", "/a/b/", "/a/b"},
      {"/./a/.", "/a", "/a"},
      {"/./", "/", "/"},
      {"/a/./", "/a/", "/a"},
      {"/a/b/..", "/a", "/a"},
      {"/a/b/../", "/a/", "/a"},
      {"/a/../../b", "/b", "/b"},
      {"/..", "/", "/"},
      {"/../", "/", "/"},
      {"../../x/", "/x/", "/x"},
      {"/a/..b/.c/...", "/a/..b/.c/...", "/a/..b/.c/..."},
      {"/%2E%2E/x", "/%2E%2E/x", "/%2E%2E/x"},
      {"/static/../healthz", "/healthz", "/healthz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in, true), c.keep) << c.in;
    EXPECT_EQ(cleanPath(c.in, false), c.noKeep) << c.in;
    // The quick check agrees with cleaning, on every case and on every result.
    EXPECT_EQ(isCleanPath(c.in), cleanPath(c.in, true) == c.in) << c.in;
    EXPECT_TRUE(isCleanPath(c.keep)) << c.keep;
    // The file server takes a clean name as it is, but for a trailing slash.
    const std::string_view in = c.in;
    if (isCleanPath(in) && (in.size() == 1 || !in.ends_with('/'))) {
      EXPECT_EQ(cleanPath(in, false), in) << c.in;
    }
  }
}

TEST(CleanPath, FilePathsMayBeRelative) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./static", "static"},
      {"static/", "static"},
      {"static/../..", ".."},
      {"../a/./b/", "../a/b"},
      {"/../a", "/a"},
      {"//a//b", "/a/b"},
      {"a/b/../../..", ".."},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(cleanFilePath(in), out) << in;
}

} // namespace
} // namespace routegate
