#include "lib/base/fields.hpp"

#include "lib/base/loop_caches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace routegate {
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

// A value taken from the very values it replaces (or from another field of the set) survives
// the replacing and the growing of the set.
TEST(Fields, ValuesTakenFromTheSetItself) {
  Fields f;
  f.add("A", "first");
  f.add("A", "a second value too long to live inside its string");
  f.set("A", (*f.find("A"))[1]);
  EXPECT_EQ(*f.find("A"), Fields::Values{"a second value too long to live inside its string"});
  f.set("A", f.get("A").substr(2, 6));
  EXPECT_EQ(f.get("A"), "second");
  for (int i = 0; i < 40; ++i) // through the array's growth and the move to a tree
    f.add("N-" + std::to_string(i), f.get("A"));
  EXPECT_EQ(f.get("N-39"), "second");
  f.set("A", f.get("N-7"));
  EXPECT_EQ(f.get("A"), "second");
}

// On an event loop, field storage is cached for reuse.
class FieldsOnALoop : public ::testing::Test {
protected:
  boost::asio::io_context ctx;
  LoopCaches::Enter enter{ctx};
  std::size_t cached() { return LoopCaches::of(ctx).get<FieldStoreCache>().size(); }
};

// Cleared and erased fields keep their storage for reuse: what comes back must be only what was
// stored since, under the new name, in order.
TEST_F(FieldsOnALoop, ReusedStorageHoldsOnlyNewValues) {
  Fields f;
  f.add("Accept", "a-long-value-that-needs-its-own-allocation");
  f.add("Accept", "second");
  f.add("Accept", "third");
  f.set("Content-Type", "text/plain");
  f.add("Vary", "x");
  f.erase("Content-Type");
  EXPECT_FALSE(f.has("Content-Type"));
  EXPECT_EQ(f.get("Vary"), "x");
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_FALSE(f.has("Accept"));
  EXPECT_EQ(f.begin(), f.end());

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
    for (int i = 0; i < 20; ++i)
      gone.add("X-Field-" + std::to_string(i), "value-with-some-length-" + std::to_string(i));
    gone.add("X-Field-1", "second");
    gone.add("Cookie", std::string(4000, 'c'));
    Fields other = gone;
    other = Fields();
    EXPECT_TRUE(other.empty());
  }
  EXPECT_EQ(cached(), 2u); // the two sets' arrays
  Fields f;
  f.add("Host", "h");
  f.add("Accept", "a");
  f.add("Accept", "b");
  EXPECT_EQ(cached(), 1u);
  Fields g = f;
  g.set("Accept", "c");
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(*f.find("Accept"), (Fields::Values{"a", "b"}));
  EXPECT_EQ(*g.find("Accept"), Fields::Values{"c"});
  EXPECT_EQ(g.get("Host"), "h");
  EXPECT_FALSE(g.has("Cookie"));
  EXPECT_FALSE(g.has("X-Field-1"));
  std::size_t n = 0;
  for (const auto& field : g)
    n += field.values.size();
  EXPECT_EQ(n, 2u);
}

// Past the names kept in one array the set moves to a tree: the same answers, the same order,
// and no quadratic cost for a client that sends tens of thousands of fields (the header limit
// allows about that many).
TEST(Fields, ManyNamesKeepOrderAndAnswers) {
  constexpr int n = 60000;
  Fields f;
  // Arriving in reverse name order, each new name the first: the worst case for a sorted array.
  for (int i = n - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "X-%06d", i);
    f.add(name, std::to_string(i));
    if (i % 2 == 0) f.add(name, "again");
  }
  EXPECT_EQ(f.size(), std::size_t{n});
  EXPECT_EQ(f.get("X-000007"), "7");
  EXPECT_EQ(*f.find("X-000008"), (Fields::Values{"8", "again"}));
  f.erase("X-000007");
  f.set("X-000009", "nine");
  f.set("A-First", "a");
  EXPECT_FALSE(f.has("X-000007"));
  EXPECT_EQ(*f.find("X-000009"), Fields::Values{"nine"});
  std::string previous;
  std::size_t seen = 0;
  for (const auto& [name, values] : f) {
    EXPECT_LT(previous, name);
    previous = name;
    ++seen;
  }
  EXPECT_EQ(seen, std::size_t{n});
  Fields copy = f;
  EXPECT_EQ(copy.size(), f.size());
  EXPECT_EQ(copy.get("A-First"), "a");
  f.clear();
  EXPECT_TRUE(f.empty());
  f.add("Host", "h"); // flat again
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(copy.get("X-059999"), "59999");
}

// Around the switch from the array to the tree, and erasing from the middle of the array.
TEST(Fields, NamesAroundTheArraysEnd) {
  for (std::size_t count : {Fields::flatMost - 1, Fields::flatMost, Fields::flatMost + 1}) {
    Fields f;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // An order that is neither sorted nor reversed.
      names.push_back("N-" + std::to_string((i * 7) % count + 100));
      f.add(names.back(), "v" + names.back());
    }
    f.erase(names[count / 2]);
    f.add(names[0], "second");
    std::sort(names.begin(), names.end());
    names.erase(std::find(names.begin(), names.end(),
                          "N-" + std::to_string(((count / 2) * 7) % count + 100)));
    std::vector<std::string> got;
    for (const auto& [name, values] : f) {
      got.push_back(name);
      EXPECT_EQ(values.front(), "v" + name);
    }
    EXPECT_EQ(got, names) << count;
    EXPECT_EQ(f.find(std::string("N-") + std::to_string(100))->size(), 2u) << count;
  }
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
} // namespace routegate
