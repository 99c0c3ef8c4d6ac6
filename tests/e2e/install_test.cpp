// `make install` as CMake's install from this build tree: under the prefix and DESTDIR it puts
// the binary, the systemd unit and the manual page, nothing else, and the installed binary serves.
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace routegate::test {
namespace {

namespace fs = std::filesystem;

// Gives "" for a file that cannot be opened, so it can be used in a failure message before the log
// exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "routegate-install-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. If it fails, `path` stays empty, which
    // the test checks first.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(InstallE2E, PutsTheBinaryTheUnitAndTheManualPageUnderThePrefixAndTheInstalledBinaryServes) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const fs::path stage = tmp.path / "stage";
  const std::string prefix = "/opt/routegate";
  const std::string cmd = "DESTDIR='" + stage.string() + "' '" ROUTEGATE_CMAKE "' --install '" +
                          ROUTEGATE_BUILD_DIR + "' --prefix " + prefix + " >'" +
                          (tmp.path / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(tmp.path / "install.log");

  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(stage))
    entries.insert(fs::relative(e.path(), stage).string());
  const std::set<std::string> expected = {"opt",
                                          "opt/routegate",
                                          "opt/routegate/bin",
                                          "opt/routegate/bin/routegate",
                                          "opt/routegate/lib",
                                          "opt/routegate/lib/systemd",
                                          "opt/routegate/lib/systemd/system",
                                          "opt/routegate/lib/systemd/system/routegate.service",
                                          "opt/routegate/share",
                                          "opt/routegate/share/man",
                                          "opt/routegate/share/man/man8",
                                          "opt/routegate/share/man/man8/routegate.8.gz"};
  EXPECT_EQ(entries, expected);

  // The unit of dist/, its ExecStart naming the installed binary.
  std::string unit = readFile(fs::path(ROUTEGATE_SOURCE_DIR) / "dist/routegate.service");
  const std::string execStart = "\nExecStart=/usr/local/bin/routegate\n";
  const auto at = unit.find(execStart);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, execStart.size(), "\nExecStart=" + prefix + "/bin/routegate\n");
  EXPECT_EQ(readFile(stage / "opt/routegate/lib/systemd/system/routegate.service"), unit);

  ServiceOptions options;
  options.binary = stage / "opt/routegate/bin/routegate";
  Service service(options);
  const auto reply = exchange(service.port(), makeRequest("GET", "/healthz"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
}

} // namespace
} // namespace routegate::test
