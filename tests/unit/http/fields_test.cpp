#include "lib/http/fields.hpp"

#include <gtest/gtest.h>

namespace routegate::http {
namespace {

TEST(CanonicalFieldName, CasesAndNonTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
      {"x-a-b", "X-A-B"},               {"vary", "Vary"},
      {"bad name", "bad name"},         {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalFieldName(in), want) << in;
}

TEST(FieldsHasToken, ListsAndValues) {
  Fields f;
  f.add("Connection", "keep-alive, Upgrade");
  f.add("Connection", " \tCLOSE ");
  EXPECT_TRUE(f.hasToken("Connection", "upgrade"));
  EXPECT_TRUE(f.hasToken("Connection", "close"));
  EXPECT_FALSE(f.hasToken("Connection", "keep"));
  EXPECT_FALSE(f.hasToken("Expect", "close"));
  f.set("Connection", "closed,");
  EXPECT_FALSE(f.hasToken("Connection", "close"));
}

} // namespace
} // namespace routegate::http
