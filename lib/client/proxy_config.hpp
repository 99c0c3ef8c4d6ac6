#pragma once
// Proxy settings from the environment: HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and lower case).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::client {

struct ProxyEndpoint {
  std::string scheme;        // "http" or "https"
  std::string host;          // without brackets
  std::uint16_t port = 0;
  std::string authorization; // "Basic ..." for Proxy-Authorization, or empty
  std::string display;       // the proxy URL with any password shown as "***"
};

struct ProxyChoice {
  std::optional<ProxyEndpoint> proxy; // nullopt: connect directly
  std::string error;                  // non-empty: the exchange must fail with this cause
};

class ProxyConfig {
public:
  // Reads the variables now. `getenv` is the lookup (tests pass their own).
  static ProxyConfig fromEnvironment(const char* (*getenv)(const char*) = nullptr);
  // The process-wide settings, read once at the first call.
  static const ProxyConfig& process();

  // Which proxy, if any, serves a request for `scheme`://`host`:`port`.
  ProxyChoice choose(std::string_view scheme, std::string_view host, std::uint16_t port) const;

  // NO_PROXY matching alone (exposed for tests).
  bool excluded(std::string_view host, std::uint16_t port) const;

private:
  struct Exclusion; // one NO_PROXY entry
  std::string httpProxy_, httpsProxy_, noProxy_;
  bool cgi_ = false;
  std::vector<std::string> entries_;
};

} // namespace routegate::client
