/*
 * Exercises the table that maps a file extension to a media type, and the check applied to types
 * read from the host's files. Tests write small type files into a scratch directory, pass their
 * paths to ContentTypeTable::build as two lists, and read the answers back through lookup. The
 * first list holds files in globs2 form, the second files in mime.types form, which count only
 * when no globs2 file opens.
 */
#include "lib/files/content_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace routegate::files {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named by process id and test name, so that runs side by
// side do not share files.
class ContentTypesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ct-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // table reads the file.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // A path that nothing creates, so opening it fails.
  std::string missing() const { return (dir_ / "missing").string(); }
  fs::path dir_;
};

std::string typeOf(const ContentTypeTable& t, std::string_view ext) {
  auto v = t.lookup(ext);
  return v ? std::string(*v) : std::string("<none>");
}

TEST_F(ContentTypesTest, BuiltInOnlyWhenNoHostFileOpens) {
  auto t = ContentTypeTable::build({{missing()}, {missing()}});
  EXPECT_EQ(typeOf(t, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".JSON"), "application/json"); // lower-cased on the second try
  EXPECT_EQ(typeOf(t, ".avif"), "image/avif");
  EXPECT_EQ(typeOf(t, ".txt"), "<none>");
  EXPECT_EQ(typeOf(t, ""), "<none>");
}

TEST_F(ContentTypesTest, Globs2) {
  std::string globs = write("globs2",
                            "# comment:text/x-comment:*.cmt\n"
                            "50:text/plain:*.txt\n"
                            "50:application/x-first:*.dup\n"
                            "40:application/x-second:*.dup\n"
                            "50:application/x-js:*.js\n" // built in: keeps its entry
                            "50:text/x-c++src:*.C:cs\n"  // flags field after the glob
                            "50:text/x-csrc:*.c\n"
                            "50:text/html; charset=latin1:*.hh\n"
                            ":application/x-noweight:*.nw\n"
                            "50:application/x-short\n"
                            "50:application/x-star:*.a*b\n"
                            "50:application/x-q:*.a?\n"
                            "50:application/x-br:*.[ab]\n"
                            "50:application/x-noext:Makefile\n"
                            "50:application/x-two:*.\n"
                            "50:not a type:*.bad\n"
                            "50:image/x-ok:*.bad\n");
  // Neither of these two files may contribute: reading stops at the first globs2 file that opens,
  // and that also rules out mime.types.
  std::string other = write("globs2-other", "50:application/x-other:*.other\n");
  std::string mt = write("mime.types", "application/x-mt mt\n");
  auto t = ContentTypeTable::build({{missing(), globs, other}, {mt}});
  EXPECT_EQ(typeOf(t, ".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".TXT"), "text/plain; charset=utf-8");
  // Of two entries for one extension the earlier stays; here it also has the larger weight.
  EXPECT_EQ(typeOf(t, ".dup"), "application/x-first");
  EXPECT_EQ(typeOf(t, ".js"), "text/javascript; charset=utf-8");
  // The extension is tried as written before it is lower-cased, which keeps ".C" and ".c" apart.
  EXPECT_EQ(typeOf(t, ".C"), "text/x-c++src; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".c"), "text/x-csrc; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".hh"), "text/html; charset=latin1");
  EXPECT_EQ(typeOf(t, ".bad"), "image/x-ok"); // the invalid entry was dropped
  // The globs among these are refused for being a comment, lacking a weight, or having a wildcard
  // or nothing after "*.".
  for (std::string_view ext : {".cmt", ".nw", ".a*b", ".a?", ".[ab]", ".", ".other", ".mt"}) {
    EXPECT_EQ(typeOf(t, ext), "<none>") << ext;
  }
}

// Unlike globs2 files, mime.types files are all read, skipping one that does not open, and a later
// entry replaces an earlier or built-in one. That is why ".foo" ends with the type from the second
// file.
TEST_F(ContentTypesTest, MimeTypesWhenNoGlobs2) {
  std::string a = write("a.types",
                        "# a comment line\n"
                        "application/x-foo\tfoo  fo2 # trailing comment bar\n"
                        "text/x-bar bar\n"
                        "application/x-nothing\n"
                        "image/x-js js\n" // replaces the built-in entry
                        "bad/type/x bad\n");
  std::string b = write("b.types", "application/x-later foo\n");
  auto t = ContentTypeTable::build({{missing()}, {a, missing(), b}});
  EXPECT_EQ(typeOf(t, ".foo"), "application/x-later");
  EXPECT_EQ(typeOf(t, ".fo2"), "application/x-foo");
  EXPECT_EQ(typeOf(t, ".FO2"), "application/x-foo");
  EXPECT_EQ(typeOf(t, ".bar"), "text/x-bar; charset=utf-8");
  EXPECT_EQ(typeOf(t, ".js"), "image/x-js");
  EXPECT_EQ(typeOf(t, ".bad"), "<none>");
  // A "#" inside a line ends its list of extensions and is not taken for one itself.
  EXPECT_EQ(typeOf(t, ".#"), "<none>");
}

// An accepted type keeps its spelling, and only a text type without a charset gains one. Parameter
// names are compared without regard to case, for the charset as for duplicates: "c=1; C=2" is
// refused. A bare trailing ";" passes, but a parameter without a value does not.
TEST(NormaliseHostMediaType, Validation) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"image/png", "image/png"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"TEXT/Plain", "TEXT/Plain; charset=utf-8"},
      {"text/plain; Charset=\"x\"", "text/plain; Charset=\"x\""},
      {"application/x; a=1; b=\"q \\\" s\"", "application/x; a=1; b=\"q \\\" s\""},
      {"application/x;", "application/x;"},
      {"", std::nullopt},
      {"image", std::nullopt},
      {"image/", std::nullopt},
      {"/png", std::nullopt},
      {"a b/c", std::nullopt},
      {"a/b; c", std::nullopt},
      {"a/b; c=", std::nullopt},
      {"a/b; c=\"open", std::nullopt},
      {"a/b; c=1; C=2", std::nullopt},
      {"a/b c", std::nullopt},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normaliseHostMediaType(in), want) << in;
}

} // namespace
} // namespace routegate::files
