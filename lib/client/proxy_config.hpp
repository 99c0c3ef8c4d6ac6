#pragma once
// Proxy settings from the environment: HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and lower case).
//
// The upper-case variable wins when both spellings are set and non-empty. Under CGI
// (REQUEST_METHOD set and non-empty) the upper-case HTTP_PROXY may come from a client's "Proxy"
// header, so an http exchange that would use it fails instead; the lower-case http_proxy cannot
// be set that way and stays usable.
#include "lib/client/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::client {

struct ProxyEndpoint {
  std::string scheme; // "http" or "https"
  std::string host;   // without brackets
  std::uint16_t port = 0;
  std::string authorization; // "Basic ..." for Proxy-Authorization, or empty
  std::string display;       // the proxy URL with any password shown as "***"
};

struct ProxyChoice {
  std::optional<ProxyEndpoint> proxy; // nullopt: connect directly
  Cause error;                        // set: the exchange must fail with this cause
};

// The cause when an http exchange would use HTTP_PROXY under CGI.
inline constexpr std::string_view kCgiProxyRefusal =
    "refusing to use HTTP_PROXY value in CGI environment";

class ProxyConfig {
public:
  // Reads the variables now. `getenv` is the lookup (tests pass their own).
  static ProxyConfig fromEnvironment(const char* (*getenv)(const char*) = nullptr);
  // The process-wide settings, read once at the first call.
  static const ProxyConfig& process();

  // Which proxy, if any, serves a request for `scheme`://`host`:`port`.
  // `host` may be an IPv6 address with or without brackets.
  ProxyChoice choose(std::string_view scheme, std::string_view host, std::uint16_t port) const;

  // NO_PROXY matching alone (exposed for tests).
  bool excluded(std::string_view host, std::uint16_t port) const;

  // "localhost" and loopback addresses (127.0.0.0/8, ::1), which are never proxied.
  static bool isLoopback(std::string_view host);

private:
  using Address = std::array<std::uint8_t, 16>; // IPv4 held as IPv4-mapped IPv6

  struct Exclusion { // one NO_PROXY entry
    enum class Kind { name, address, range } kind = Kind::name;
    std::string name; // lower case, without leading or trailing dot
    Address address{};
    int prefixBits = 128;
    std::uint16_t port = 0; // 0: every port
  };

  struct Setting { // one proxy variable, parsed once
    std::optional<ProxyEndpoint> endpoint;
    Cause error;
    bool refused = false; // HTTP_PROXY under CGI
  };

  static Setting parseProxy(std::string_view text);
  static std::optional<Exclusion> parseExclusion(std::string_view entry);

  Setting http_, https_;
  bool excludeAll_ = false;
  std::vector<Exclusion> exclusions_;
};

} // namespace routegate::client
