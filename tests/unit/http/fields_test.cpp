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

// Cleared and erased fields keep their storage for reuse: what comes back must be only what was
// stored since, under the new name, in order.
TEST(Fields, ReusedStorageHoldsOnlyNewValues) {
  Fields f;
  f.add("Accept", "a-long-value-that-needs-its-own-allocation");
  f.add("Accept", "second");
  f.add("Accept", "third");
  f.set("Content-Type", "text/plain");
  f.erase("Content-Type");
  EXPECT_FALSE(f.has("Content-Type"));
  f.clear();
  EXPECT_TRUE(f.empty());

  f.add("X-One", "1");
  f.set("X-Two", "2");
  f.add("X-Two", "2b");
  f.add("Accept", "only");
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(*f.find("X-One"), Fields::Values{"1"});
  EXPECT_EQ(*f.find("X-Two"), (Fields::Values{"2", "2b"}));
  EXPECT_EQ(*f.find("Accept"), Fields::Values{"only"});
  std::vector<std::string> names;
  for (const auto& [name, values] : f) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-One", "X-Two"}));

  Fields copy = f; // a copy takes the fields, not the spare storage
  f.clear();
  EXPECT_EQ(copy.get("X-Two"), "2");
  EXPECT_TRUE(f.empty());
}

} // namespace
} // namespace routegate::http
