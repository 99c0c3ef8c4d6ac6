/*
 * Checks how a request's conditional fields, weighed against a file's modification time, decide
 * whether to go on, answer not modified or fail the precondition, and whether a Range still
 * applies. A table feeds evaluatePreconditions, with a fresh set of fields for each row. A second
 * test calls notModifiedSince directly, where If-None-Match has no say. The dates are derived from
 * one fixed time, so the rows differ from it by known amounts.
 */
#include "lib/files/preconditions.hpp"

#include "lib/base/http_date.hpp"

#include <gtest/gtest.h>

namespace routegate::files {
namespace {

// This is Tue, 14 Nov 2023 22:13:20 GMT. The RFC 850 and asctime rows spell that moment out by
// hand, so they must change together with this number.
constexpr std::int64_t mtime = 1700000000;
const std::string lastModified = formatHttpDate(mtime);
const std::string dayBefore = formatHttpDate(mtime - 86400);
// One second is the smallest step an HTTP date can express, so this tests the comparison right at
// its edge.
const std::string secondAfter = formatHttpDate(mtime + 1);

// The defaults suit a file with a known time and a Range left standing. Initialisation is by
// position, so a row that sets `modTime` must write out `rangeStands` too.
struct PreCase {
  std::string_view name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  Precondition outcome;
  bool rangeStands = true;
  ModTime modTime{mtime, true};
};

// No entity tag matches here: a tag in If-Match fails, and one in If-Range drops the range. An
// If-Match list is read from the left and stops at a malformed element, so in "abc, *" the star is
// not reached.
TEST(EvaluatePreconditions, Table) {
  const auto go = Precondition::proceed, nm = Precondition::notModified,
             pf = Precondition::preconditionFailed;
  // For If-Modified-Since the flag decides, not the zero: taken as a real time, 0 would be older
  // than `secondAfter` and give not modified. If-Range differs: the epoch date equals the stored
  // 0, and the range stands.
  const ModTime unset{0, false};
  const PreCase cases[] = {
      {"no fields", "GET", {}, go},
      {"If-Match tag", "GET", {{"If-Match", "\"abc\""}}, pf},
      {"If-Match star", "GET", {{"If-Match", "*"}}, go},
      {"If-Match tags then star", "GET", {{"If-Match", " \"a\" , W/\"b\",\t*"}}, go},
      {"If-Match commas only", "GET", {{"If-Match", " , ,"}}, pf},
      {"If-Match malformed before star", "GET", {{"If-Match", "abc, *"}}, pf},
      {"If-Match unterminated tag", "GET", {{"If-Match", "\"abc, *"}}, pf},
      {"If-Match empty counts absent", "GET", {{"If-Match", ""}}, go},
      {"If-Match star beats IUS",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", dayBefore}},
       go},
      {"IUS day before", "GET", {{"If-Unmodified-Since", dayBefore}}, pf},
      {"IUS equal", "GET", {{"If-Unmodified-Since", lastModified}}, go},
      {"IUS unparseable", "GET", {{"If-Unmodified-Since", "yesterday"}}, go},
      {"IUS without mtime", "GET", {{"If-Unmodified-Since", dayBefore}}, go, true, unset},
      {"INM star GET", "GET", {{"If-None-Match", "*"}}, nm},
      {"INM star HEAD", "HEAD", {{"If-None-Match", "*"}}, nm},
      {"INM star POST", "POST", {{"If-None-Match", "*"}}, pf},
      {"INM tag skips IMS",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lastModified}},
       go},
      {"IMS equal", "GET", {{"If-Modified-Since", lastModified}}, nm},
      {"IMS later", "HEAD", {{"If-Modified-Since", secondAfter}}, nm},
      {"IMS earlier", "GET", {{"If-Modified-Since", dayBefore}}, go},
      {"IMS on POST", "POST", {{"If-Modified-Since", lastModified}}, go},
      {"IMS RFC 850 form", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, nm},
      {"IMS asctime form", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, nm},
      {"IMS unparseable", "GET", {{"If-Modified-Since", "soon"}}, go},
      {"IMS without mtime", "GET", {{"If-Modified-Since", secondAfter}}, go, true, unset},
      {"If-Range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, go, false},
      {"If-Range weak tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"t\""}}, go, false},
      {"If-Range equal date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, go},
      {"If-Range other date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", secondAfter}},
       go,
       false},
      {"If-Range unparseable", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "x"}}, go, false},
      {"If-Range epoch is ordinary",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(0)}},
       go,
       true,
       unset},
      {"If-Range without Range", "GET", {{"If-Range", "\"t\""}}, go},
      {"If-Range on POST", "POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, go},
  };
  for (const auto& c : cases) {
    Fields f;
    for (const auto& [k, v] : c.fields)
      f.add(k, v);
    PreconditionResult got = evaluatePreconditions(c.method, f, c.modTime);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.rangeStands, c.rangeStands) << c.name;
  }
}

TEST(NotModifiedSince, IgnoresIfNoneMatch) {
  Fields f;
  f.add("If-None-Match", "\"x\"");
  f.add("If-Modified-Since", lastModified);
  EXPECT_TRUE(notModifiedSince("GET", f, {mtime, true}));
  EXPECT_FALSE(notModifiedSince("PUT", f, {mtime, true}));
  // The file is now one second newer than the date in the field, so it counts as modified.
  EXPECT_FALSE(notModifiedSince("GET", f, {mtime + 1, true}));
}

} // namespace
} // namespace routegate::files
