// Opening a name under a root: the name is held to the root by its text ("..", "." and empty
// elements, already decoded from %2e escapes), NUL bytes are refused, a path through a file is
// missing, and links are followed as the file system has them.
#include "lib/files/open_under_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace routegate::files {
namespace {

namespace fs = std::filesystem;

// <tmp>/outside.txt, and under <tmp>/root: a.txt, "..." (a plain name), sub/b.txt, empty/,
// links in, out (relative and absolute), up (to the root's parent) and a loop.
class OpenUnderRoot : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/routegate-open-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    base_ = name;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "empty");
    write(base_ / "outside.txt", "outside");
    write(root_ / "a.txt", "a");
    write(root_ / "...", "dots");
    write(root_ / "sub" / "b.txt", "b");
    fs::create_symlink("sub/b.txt", root_ / "link-in");
    fs::create_symlink("../outside.txt", root_ / "link-out");
    fs::create_symlink(base_ / "outside.txt", root_ / "link-absolute");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink("loop", root_ / "loop");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string root() const { return root_.string(); }

  fs::path base_;
  fs::path root_;
};

enum class Kind { file, directory, missing, unsafe, other };

// What was opened: the file's text, "<dir>", or how it failed.
std::string outcome(const OpenedFile& f, Kind& kind) {
  if (f.ec) {
    if (f.ec == FileErrc::unsafePath)
      kind = Kind::unsafe;
    else if (classify(f.ec) == FailureKind::notFound)
      kind = Kind::missing;
    else
      kind = Kind::other;
    return f.ec.message();
  }
  struct stat st {};
  EXPECT_EQ(::fstat(f.fd.get(), &st), 0);
  if (S_ISDIR(st.st_mode)) {
    kind = Kind::directory;
    return "<dir>";
  }
  kind = Kind::file;
  char buf[64];
  ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST_F(OpenUnderRoot, OpensOnlyWhatLiesUnderTheRootByName) {
  struct Case {
    std::string name;
    Kind kind;
    std::string text; // a file's content, "<dir>" for a directory
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a.txt", Kind::file, "a"},
      {"/a.txt", Kind::file, "a"},
      {"sub/b.txt", Kind::file, "b"},
      {"sub//./b.txt", Kind::file, "b"},
      {"sub/../a.txt", Kind::file, "a"},
      {"a.txt/", Kind::file, "a"},
      {"...", Kind::file, "dots"},
      // ".." (also what %2e%2e decodes to) stops at the root.
      {"../outside.txt", Kind::missing, ""},
      {"/../outside.txt", Kind::missing, ""},
      {"sub/../../outside.txt", Kind::missing, ""},
      {"../../../../../../../../etc/passwd", Kind::missing, ""},
      {"../root/a.txt", Kind::missing, ""},
      // Names that only look like a way up.
      {"%2e%2e/outside.txt", Kind::missing, ""},
      {"..\\outside.txt", Kind::missing, ""},
      {"....//outside.txt", Kind::missing, ""},
      // The root itself and directories under it.
      {"", Kind::directory, "<dir>"},
      {"/", Kind::directory, "<dir>"},
      {"..", Kind::directory, "<dir>"},
      {"sub/..", Kind::directory, "<dir>"},
      {"empty", Kind::directory, "<dir>"},
      {"sub/", Kind::directory, "<dir>"},
      // A path that runs through a file, or does not exist.
      {"a.txt/more", Kind::missing, ""},
      {"sub/b.txt/..", Kind::directory, "<dir>"}, // by its text: "sub"
      {"nothing", Kind::missing, ""},
      {"nothing/a.txt", Kind::missing, ""},
      // NUL would cut the name the system sees.
      {"a.txt\0.html"s, Kind::unsafe, "http: invalid or unsafe file path"},
      {"\0"s, Kind::unsafe, "http: invalid or unsafe file path"},
      {"sub/\0/b.txt"s, Kind::unsafe, "http: invalid or unsafe file path"},
      {"x\0/../a.txt"s, Kind::file, "a"}, // the element ".." removed took its NUL along
      // Links are the file system's: followed, wherever they point.
      {"link-in", Kind::file, "b"},
      {"link-out", Kind::file, "outside"},
      {"link-absolute", Kind::file, "outside"},
      {"up/outside.txt", Kind::file, "outside"},
      // ".." is taken by the name's text before the link is looked at.
      {"up/../a.txt", Kind::file, "a"},
      // Neither missing nor forbidden: a server fault.
      {"loop", Kind::other, std::error_code(ELOOP, std::system_category()).message()},
  };
  for (const Case& c : cases) {
    // Also as the file server asks: the request's path, its "/" in front, the path not kept
    // (then joined without a copy where the name is clean).
    const std::string asked = c.name.starts_with('/') ? c.name : "/" + c.name;
    for (const auto& [name, keep] : {std::pair{c.name, true}, std::pair{asked, false}}) {
      SCOPED_TRACE("name \"" + name + "\"" + (keep ? "" : ", path not kept"));
      OpenedFile f = openUnderRoot(root(), name, keep);
      Kind kind;
      std::string text = outcome(f, kind);
      EXPECT_EQ(kind, c.kind) << text;
      if (c.kind != Kind::missing) {
        EXPECT_EQ(text, c.text);
      }
      EXPECT_EQ(f.fd.get() >= 0, c.kind == Kind::file || c.kind == Kind::directory);
      if (!keep && !f.path.empty()) {
        EXPECT_EQ(f.path, openUnderRoot(root(), name).path);
      }
    }
  }
}

TEST_F(OpenUnderRoot, ARootWithANulIsRefused) {
  using namespace std::string_literals;
  OpenedFile f = openUnderRoot(root() + "\0x"s, "a.txt");
  EXPECT_EQ(f.ec, FileErrc::unsafePath);
  EXPECT_LT(f.fd.get(), 0);
}

// The opened path is the root and the cleaned name joined, cleaned again.
TEST(OpenUnderRootPath, JoinsTheCleanedNameToTheRoot) {
  struct Case {
    std::string_view root, name, path;
  };
  const Case cases[] = {
      {"./static", "css/app.css", "static/css/app.css"},
      {"./static", "../../etc/passwd", "static/etc/passwd"},
      {"./static", "", "static"},
      {"./static/css/", "", "static/css"},
      {"./static/css/", "app.css", "static/css/app.css"},
      {"", "a", "a"},
      {"", "", "."},
      {"/srv/www", "/x/./y/", "/srv/www/x/y"},
      {"../site", "..", "../site"},
      {"/", "../a", "/a"},
      // Names as requests give them, clean already, under roots clean and not.
      {"static", "/css/app.css", "static/css/app.css"},
      {"/srv/www", "/a/b.txt", "/srv/www/a/b.txt"},
      {"static", "/a/", "static/a"},
      {"srv/./www", "/a", "srv/www/a"},
      {"a//b", "/c", "a/b/c"},
      {"..", "/a", "../a"},
      {"/", "/a", "/a"},
      {"static/", "/a", "static/a"},
      {"./static", "/a/b", "static/a/b"},
      {"././static", "/a", "static/a"},
      {"./", "/a", "a"},
      {"./../x", "/a", "../x/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + std::string(c.name));
    EXPECT_EQ(openUnderRoot(c.root, c.name).path, c.path);
  }
}

TEST(FileFailures, AreClassifiedForTheReply) {
  struct Case {
    error_code ec;
    FailureKind kind;
  };
  const Case cases[] = {
      {{ENOENT, boost::system::system_category()}, FailureKind::notFound},
      {{EACCES, boost::system::system_category()}, FailureKind::forbidden},
      {{EPERM, boost::system::system_category()}, FailureKind::forbidden},
      {{ENOTDIR, boost::system::system_category()}, FailureKind::other},
      {{EIO, boost::system::system_category()}, FailureKind::other},
      {FileErrc::unsafePath, FailureKind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(classify(c.ec), c.kind);
  }
}

} // namespace
} // namespace routegate::files
