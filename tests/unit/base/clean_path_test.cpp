#include "lib/base/clean_path.hpp"

#include <gtest/gtest.h>

namespace routegate {
namespace {

TEST(CleanPath, BothTrailingSlashModes) {
  struct Case {
    const char* in;
    const char* keep;    // keepTrailingSlash = true
    const char* noKeep;  // keepTrailingSlash = false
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
  }
}

} // namespace
} // namespace routegate
