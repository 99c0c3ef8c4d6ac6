/*
 * Turns the proxy environment variables into parsed settings and decides, for each target, between
 * a proxy, no proxy and an error. fromEnvironment() does all the parsing, and a proxy URL that
 * cannot be used is kept as an error in its setting instead of being reported there. choose() then
 * reads those settings and returns such an error only for a target that would have gone through
 * that proxy. Exclusion entries and target hosts both go through parseAddress(), so addresses are
 * compared as 16 bytes whatever way they were written.
 */
#include "lib/client/proxy_config.hpp"

#include "lib/base/ascii.hpp"

#include "lib/base/base64.hpp"
#include "lib/base/port_number.hpp"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace routegate::client {
namespace {

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// An IPv4 or IPv6 address (brackets allowed), IPv4 as IPv4-mapped IPv6.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view text) {
  text = stripBrackets(text);
  // Leaves room in `buf` for the terminating null that inet_pton() needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> a{};
  if (text.find(':') == std::string_view::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(a.data(), &v6, 16);
  return a;
}

bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a[i] != b[i]) return false;
  // With 128 bits the loop has used all 16 bytes and `i` is 16, so this return also keeps a[i] in
  // bounds. With 108 bits (an IPv4 /12), 13 whole bytes are compared and then 4 bits with mask
  // 0xf0.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// Decimal 1..65535, nothing else.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  PortNumber p = parsePortNumber(text);
  if (!p.ok() || p.value == 0) return std::nullopt;
  return p.value;
}

// The proxy URL text with any password replaced, for texts the URL parser rejected.
std::string redactUnparsed(std::string_view text) {
  std::string out(text);
  const auto sep = out.find("://");
  const std::size_t start = sep == std::string::npos ? 0 : sep + 3;
  const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
  const auto at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return out;
  const auto colon = out.find(':', start);
  if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  return out;
}

// A proxy setting that cannot be used, `shown` being its URL as shown.
Cause invalid(std::string shown, ClientErrc what, std::string subject = {}, error_code io = {}) {
  Cause c(what, io, std::move(subject));
  c.setProxy(std::move(shown));
  return c;
}

// Target host as matched: lower case, no brackets, no trailing dot.
std::string normaliseHost(std::string_view host) {
  std::string h = toLowerAscii(stripBrackets(host));
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  return h;
}

} // namespace

ProxyConfig::Setting ProxyConfig::parseProxy(std::string_view raw) {
  Setting setting;
  std::string text(raw);
  // Without a scheme, "proxy:3128" would be read as a URL whose scheme is "proxy".
  if (text.find("://") == std::string::npos) text.insert(0, "http://");

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    setting.error = invalid(redactUnparsed(text), ClientErrc::badProxyUrl, {}, parsed.error());
    return setting;
  }
  // A copy is masked for display; `u` still views `text`, with the real password needed for the
  // authorization below.
  boost::urls::url shown(*parsed);
  if (shown.has_password()) shown.set_password("***");
  const std::string display(shown.buffer());
  const boost::urls::url_view u = *parsed;

  ProxyEndpoint ep;
  ep.scheme = toLowerAscii(u.scheme());
  if (ep.scheme != "http" && ep.scheme != "https") {
    setting.error = invalid(display, ClientErrc::proxyUrlScheme, ep.scheme);
    return setting;
  }
  ep.host = toLowerAscii(u.host_address());
  if (ep.host.empty()) {
    setting.error = invalid(display, ClientErrc::proxyUrlNoHost);
    return setting;
  }
  ep.port = ep.scheme == "https" ? 443 : 80;
  // Boost.URL 1.81 ends the authority at the first non-digit of the port and takes the rest as
  // a path ("p:80a" gives port "80", path "a"): a path that does not start with "/" belongs to
  // the port.
  const std::string_view path = u.encoded_path();
  // Empty when the path is empty or starts with "/"; for "p:80a" it is "a".
  const std::string_view stray = path.substr(0, std::min(path.find('/'), path.size()));
  if (!stray.empty() && !u.has_port()) {
    setting.error = invalid(display, ClientErrc::proxyUrlHost,
                            std::string(u.encoded_host()) + std::string(stray));
    return setting;
  }
  if (u.has_port() && !(u.port().empty() && stray.empty())) {
    const std::string portText = std::string(u.port()) + std::string(stray);
    const auto port = parsePort(portText);
    if (!port) {
      setting.error = invalid(display, ClientErrc::proxyUrlPort, portText);
      return setting;
    }
    ep.port = *port;
  }
  // user() and password() are percent-decoded, so an escaped character in the URL is sent as
  // itself. Without a password the encoded text is "user:".
  if (u.has_userinfo()) ep.authorization = "Basic " + base64Encode(u.user() + ":" + u.password());
  ep.display = display;
  setting.endpoint = std::move(ep);
  return setting;
}

// Tries the forms in order: a range, a bare address, then a host with an optional port. The
// address must come before any split at a colon, since "::1" has colons of its own; "::1:80" is
// thus an address without a port. Returns nullopt for an entry that fits no form.
std::optional<ProxyConfig::Exclusion> ProxyConfig::parseExclusion(std::string_view text) {
  const std::string entry = toLowerAscii(text);
  std::string_view e = entry;
  Exclusion ex;

  if (const auto slash = e.find('/'); slash != std::string_view::npos) {
    const auto addr = parseAddress(e.substr(0, slash));
    if (!addr) return std::nullopt;
    const bool v4 = e.substr(0, slash).find(':') == std::string_view::npos;
    const std::string_view bitsText = e.substr(slash + 1);
    int bits = 0;
    // Three digits at most, so `bits` cannot overflow before its range check.
    if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
    for (char c : bitsText) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > (v4 ? 32 : 128)) return std::nullopt;
    ex.kind = Exclusion::Kind::range;
    ex.address = *addr;
    ex.prefixBits = v4 ? bits + 96 : bits;
    return ex;
  }

  if (const auto addr = parseAddress(e)) {
    ex.kind = Exclusion::Kind::address;
    ex.address = *addr;
    return ex;
  }

  std::string_view host = e;
  // "[::1]" alone was taken as an address above; this is for forms such as "[::1]:8080".
  if (!e.empty() && e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = e.substr(1, close - 1);
    const std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      const auto port = parsePort(rest.substr(1));
      if (!port) return std::nullopt;
      ex.port = *port;
    }
  } else if (const auto colon = e.find(':'); colon != std::string_view::npos) {
    // A second colon outside brackets can only belong to an IPv6 address, and those were accepted
    // above.
    if (e.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = e.substr(0, colon);
    const auto port = parsePort(e.substr(colon + 1));
    if (!port) return std::nullopt;
    ex.port = *port;
  }

  if (const auto addr = parseAddress(host)) {
    ex.kind = Exclusion::Kind::address;
    ex.address = *addr;
    return ex;
  }
  // ".example.com" and "example.com" give the same entry, which matches the domain itself and its
  // subdomains. The trailing dot goes as it does in normaliseHost(), or the two would not compare
  // equal.
  if (!host.empty() && host.front() == '.') host.remove_prefix(1);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  ex.kind = Exclusion::Kind::name;
  ex.name = std::string(host);
  return ex;
}

ProxyConfig ProxyConfig::fromEnvironment(const char* (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = [](const char* name) -> const char* { return std::getenv(name); };
  // An unset variable and an empty one look the same, so an empty upper-case name falls back to
  // the lower-case one.
  const auto value = [getenv](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v == nullptr ? std::string_view{} : std::string_view{v};
  };

  ProxyConfig config;
  // Under CGI a request's "Proxy" header arrives as HTTP_PROXY, so that value may be the client's.
  // Only the upper-case name is affected; http_proxy stays usable.
  const bool cgi = !value("REQUEST_METHOD").empty();

  if (const auto upper = value("HTTP_PROXY"); !upper.empty()) {
    config.http_ = parseProxy(upper);
    config.http_.refused = cgi;
  } else if (const auto lowerCase = value("http_proxy"); !lowerCase.empty()) {
    config.http_ = parseProxy(lowerCase);
  }
  std::string_view https = value("HTTPS_PROXY");
  if (https.empty()) https = value("https_proxy");
  if (!https.empty()) config.https_ = parseProxy(https);

  std::string_view noProxy = value("NO_PROXY");
  if (noProxy.empty()) noProxy = value("no_proxy");
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string_view entry = trimSpaceTab(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      config.excludeAll_ = true;
      continue;
    }
    // An entry that cannot be parsed is dropped without an error; the others still count.
    if (auto ex = parseExclusion(entry)) config.exclusions_.push_back(std::move(*ex));
  }
  return config;
}

const ProxyConfig& ProxyConfig::process() {
  // Read once, on first use: later changes to the environment have no effect.
  static const ProxyConfig config = fromEnvironment();
  return config;
}

bool ProxyConfig::isLoopback(std::string_view host) {
  const std::string h = normaliseHost(host);
  if (h == "localhost") return true;
  const auto addr = parseAddress(h);
  if (!addr) return false;
  if (isMappedV4(*addr)) return (*addr)[12] == 127;
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *addr == kV6Loopback;
}

bool ProxyConfig::excluded(std::string_view host, std::uint16_t port) const {
  if (excludeAll_) return true;
  if (exclusions_.empty()) return false;
  const std::string h = normaliseHost(host);
  const auto addr = parseAddress(h);
  for (const Exclusion& ex : exclusions_) {
    // Port 0 stands for every port; parsePort() refuses 0, so no written port can be mistaken for
    // it.
    if (ex.port != 0 && ex.port != port) continue;
    switch (ex.kind) {
    case Exclusion::Kind::name:
      if (!addr && (h == ex.name || (h.size() > ex.name.size() && h.ends_with(ex.name) &&
                                     h[h.size() - ex.name.size() - 1] == '.')))
        return true;
      break;
    case Exclusion::Kind::address:
      if (addr && *addr == ex.address) return true;
      break;
    case Exclusion::Kind::range:
      if (addr && samePrefix(*addr, ex.address, ex.prefixBits)) return true;
      break;
    }
  }
  return false;
}

ProxyChoice ProxyConfig::choose(std::string_view scheme, std::string_view host,
                                std::uint16_t port) const {
  const std::string s = toLowerAscii(scheme);
  const Setting* setting = s == "http" ? &http_ : s == "https" ? &https_ : nullptr;
  if (setting == nullptr || (!setting->endpoint && !setting->error)) return {};
  // Comes before the error checks, so loopback and excluded targets still work when the proxy
  // setting is refused or invalid.
  if (isLoopback(host) || excluded(host, port)) return {};
  // Before the parse error: a refused setting is reported as refused even when its URL is also
  // bad.
  if (setting->refused) return {std::nullopt, Cause(ClientErrc::cgiProxyRefusal)};
  if (setting->error) return {std::nullopt, setting->error};
  return {setting->endpoint, {}};
}

} // namespace routegate::client
