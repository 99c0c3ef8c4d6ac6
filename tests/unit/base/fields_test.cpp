#include "lib/base/fields.hpp"

#include "lib/base/loop_caches.hpp"

#include <gtest/gtest.h>

namespace routegate::http {
namespace {

TEST(CanonicalName, CasesAndNonTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-a-b", "X-A-B"},
      {"vary", "Vary"},
      {"bad name", "bad name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(CanonicalName(in).view(), want) << in;
  // Longer than the room kept on the stack.
  std::string longName = "x-" + std::string(100, 'a') + "-B";
  EXPECT_EQ(CanonicalName(longName).view(),
            "X-" + std::string(1, 'A') + std::string(99, 'a') + "-B");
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

// On an event loop, field storage is cached for reuse.
class FieldsOnALoop : public ::testing::Test {
protected:
  boost::asio::io_context ctx;
  LoopCaches::Enter enter{ctx};
  std::size_t cached() { return LoopCaches::of(ctx).fieldNodes.size(); }
};

// Cleared and erased fields keep their storage for reuse: what comes back must be only what was
// stored since, under the new name, in order.
TEST_F(FieldsOnALoop, ReusedStorageHoldsOnlyNewValues) {
  Fields f;
  f.add("Accept", "a-long-value-that-needs-its-own-allocation");
  f.add("Accept", "second");
  f.add("Accept", "third");
  f.set("Content-Type", "text/plain");
  f.erase("Content-Type");
  EXPECT_FALSE(f.has("Content-Type"));
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(cached(), 2u); // both nodes went back, their values with them

  f.add("X-One", "1");
  f.set("X-Two", "2");
  f.add("X-Two", "2b");
  f.add("Accept", "only");
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(*f.find("X-One"), Fields::Values{"1"});
  EXPECT_EQ(*f.find("X-Two"), (Fields::Values{"2", "2b"}));
  EXPECT_EQ(*f.find("Accept"), Fields::Values{"only"});
  std::vector<std::string> names;
  for (const auto& [name, values] : f)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-One", "X-Two"}));

  Fields copy = f;
  f.clear();
  EXPECT_EQ(copy.get("X-Two"), "2");
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_TRUE(f.empty());
}

// Storage given back by one field set (destroyed, or emptied by being assigned to) is taken by
// the next one made on the loop.
TEST_F(FieldsOnALoop, StorageOfDestroyedFieldsHoldsOnlyNewValues) {
  {
    Fields gone;
    for (int i = 0; i < 40; ++i)
      gone.add("X-Field-" + std::to_string(i), "value-with-some-length-" + std::to_string(i));
    gone.add("X-Field-1", "second");
    gone.add("Cookie", std::string(4000, 'c'));
    Fields other = gone;
    other = Fields();
    EXPECT_TRUE(other.empty());
  }
  EXPECT_GT(cached(), 40u);
  Fields f;
  f.add("Host", "h");
  f.add("Accept", "a");
  f.add("Accept", "b");
  Fields g = f;
  g.set("Accept", "c");
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(*f.find("Accept"), (Fields::Values{"a", "b"}));
  EXPECT_EQ(*g.find("Accept"), Fields::Values{"c"});
  EXPECT_EQ(g.get("Host"), "h");
  EXPECT_FALSE(g.has("Cookie"));
  EXPECT_FALSE(g.has("X-Field-1"));
}

// The one check of field values, for requests the server reads and the client sends alike.
TEST(FieldValue, NoControlCharacterButTab) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"text/html; q=0.9", true},
      {"a\tb", true},
      {"caf\xc3\xa9", true}, // bytes above 0x7f are opaque
      {"a\r\nInjected: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"\x1f", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validFieldValue(c.value), c.valid) << c.value;
}

} // namespace
} // namespace routegate::http
