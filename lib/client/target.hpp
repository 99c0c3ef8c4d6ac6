#pragma once
// Where one hop of an exchange goes: the URL's scheme, host and port checked, the proxy chosen
// for it, and the pool key of its connections.
#include "lib/client/error.hpp"
#include "lib/client/proxy_config.hpp"

#include <boost/url/url_view.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace routegate::client {

struct Target {
  std::string scheme; // "http" or "https"
  std::string host;   // decoded, IPv6 without brackets
  std::uint16_t port = 0;
  std::string hostField; // for "Host" and absolute-form: host with port when not the default
  std::optional<ProxyEndpoint> proxy;
  std::string poolKey;
};

// The host to connect to: decoded, IPv6 without brackets.
std::string hostOf(const boost::urls::url_view& u);

// "host:port", with an IPv6 host in brackets.
std::string hostPort(std::string_view host, std::uint16_t port);

// Checks the URL of one hop and picks the way to it.
Cause resolveTarget(const boost::urls::url_view& u, Target& t);

// A target shared by the hop, its wire and the connection it gives back: resolved once per hop,
// or once for the life of a URL that every request goes to (the proxy settings do not change).
using SharedTarget = std::shared_ptr<const Target>;
Cause resolveShared(const boost::urls::url_view& u, SharedTarget& out);

} // namespace routegate::client
