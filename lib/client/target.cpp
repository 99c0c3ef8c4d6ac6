#include "lib/client/target.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/port_number.hpp"

#include <boost/asio/recycling_allocator.hpp>

#include <charconv>

namespace routegate::client {

namespace urls = boost::urls;

std::string hostOf(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return std::string(u.encoded_host_address());
  return u.host_address();
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // A colon marks an IPv6 address, as the port is passed apart: "::1" with 443 gives "[::1]:443".
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

Cause resolveTarget(const urls::url_view& u, Target& t) {
  t.scheme = toLowerAscii(u.scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return Cause(ClientErrc::unsupportedScheme, {}, std::string(u.scheme()));
  t.host = hostOf(u);
  if (t.host.empty()) return Cause(ClientErrc::noHost);
  std::uint16_t defaultPort = t.scheme == "https" ? 443 : 80;
  t.port = defaultPort;
  std::string_view portText = u.port();
  // A colon with no digits after it keeps the default port.
  if (u.has_port() && !portText.empty()) {
    PortNumber p = parsePortNumber(portText);
    if (!p.ok()) return Cause(ClientErrc::invalidPort, {}, std::string(portText));
    t.port = p.value;
  }
  char portDigits[8];
  std::string_view portView(portDigits,
                            std::to_chars(portDigits, portDigits + sizeof portDigits, t.port).ptr -
                                portDigits);
  t.hostField = u.encoded_host();
  if (t.port != defaultPort) {
    t.hostField += ':';
    t.hostField += portView;
  }
  ProxyChoice choice = ProxyConfig::process().choose(t.scheme, t.host, t.port);
  if (choice.error) return std::move(choice.error);
  t.proxy = std::move(choice.proxy);
  if (t.proxy && t.proxy->scheme != "http")
    return Cause(ClientErrc::unsupportedProxyScheme, {}, t.proxy->scheme);
  // For https the host is also the name sent as SNI and verified, so a TLS connection is only
  // reused for the name it was checked against.
  t.poolKey.reserve(t.scheme.size() + t.host.size() + 10);
  // The key is appended to, so `t` must come in with an empty one.
  t.poolKey += t.scheme;
  t.poolKey += "://";
  // Lower case here lets "API" and "api" share connections, while `t.host` is left as it is.
  for (char c : t.host)
    t.poolKey += asciiLower(c);
  t.poolKey += ':';
  t.poolKey += portView;
  // Another proxy, or other credentials for the same one, gives another key, so their connections
  // are kept apart.
  if (t.proxy)
    t.poolKey +=
        "|" + t.proxy->host + ":" + std::to_string(t.proxy->port) + "|" + t.proxy->authorization;
  return {};
}

Cause resolveShared(const urls::url_view& u, SharedTarget& out) {
  // From the loop thread's recycled blocks: only the pool key's text is allocated.
  auto t = std::allocate_shared<Target>(boost::asio::recycling_allocator<Target>());
  if (Cause cause = resolveTarget(u, *t)) return cause;
  out = std::move(t);
  return {};
}

} // namespace routegate::client
