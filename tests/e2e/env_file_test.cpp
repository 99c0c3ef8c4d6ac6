// The .env file in the working directory completes the environment at start-up.
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for `port` to accept connections; the service was started without the
// support code knowing which port .env would pick.
bool waitForListener(Service& s, int port) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (canConnect(port)) return true;
    if (!s.running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(EnvFile, DotEnvSetsThePort) {
  const std::string port = std::to_string(freePort());
  ServiceOptions o;
  o.setPort = false;
  o.waitUntilListening = false;
  o.files[".env"] = "# local settings\r\nexport PORT=\"" + port + "\" # picked by the test\r\n";
  Service s(o);
  ASSERT_TRUE(waitForListener(s, std::stoi(port))) << s.stderrText();
  auto reply = exchange(std::stoi(port), makeRequest("GET", "/healthz"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  std::string err = s.stderrText();
  EXPECT_NE(err.find(" Listening on :" + port + "\n"), std::string::npos) << err;
}

TEST(EnvFile, PresentVariableWins) {
  const std::string filePort = std::to_string(freePort());
  ServiceOptions o; // the support code puts a free PORT into the environment
  o.files[".env"] = "PORT=" + filePort + "\n";
  Service s(o);
  std::string err = s.stderrText();
  EXPECT_NE(err.find(" Listening on :" + std::to_string(s.port()) + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find(filePort), std::string::npos) << err;
  auto reply = exchange(s.port(), makeRequest("GET", "/healthz"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

} // namespace
} // namespace routegate::test
