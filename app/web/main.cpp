// routegate: serves the front-end from ./static, relays /route to the routing engine, answers
// /healthz. Configured by VALHALLA_URL and PORT, completed from an optional .env.
#include "app/web/env_file.hpp"
#include "app/web/routes.hpp"
#include "lib/base/log.hpp"
#include "lib/http/server.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace routegate {
namespace {

constexpr const char* defaultValhallaURL = "http://localhost:8002/route";
constexpr const char* defaultPort = "8080";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

} // namespace
} // namespace routegate

int main() {
  using namespace routegate;
  // Raw sendfile(2) to a peer that went away would otherwise end the process.
  std::signal(SIGPIPE, SIG_IGN);

  (void)loadEnvFile(".env");
  const std::string valhallaURL = envOr("VALHALLA_URL", defaultValhallaURL);
  const std::string port = envOr("PORT", defaultPort);

  logLine("Listening on :" + port);
  (void)http::listenAndServe(port, http::Router::handlers(makeRoutes(valhallaURL)));
  return 0;
}
