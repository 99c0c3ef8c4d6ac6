#pragma once
// A failed exchange: the operation, the URL it concerned and the cause, put together as
// "%s %q: %s" by message(). Inside the client a cause is a code of the client's category with
// what it concerns (a host, an address, a field name, the failure below it); its text is made
// only by message().
#include "lib/base/task.hpp"

#include <boost/system/error_category.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace routegate::client {

enum class ClientErrc {
  // The exchange was stopped.
  canceled = 1, // request canceled
  timeLimit,    // time limit exceeded (the client's total limit)
  stopped,      // stopped by a step's limit: `io` says how
  // The request and its URL.
  controlCharacter,       // invalid control character in URL
  badUrl,                 // the fault in the URL text (`subject`, see url_parse.hpp)
  noHost,                 // no Host in request URL
  unsupportedScheme,      // unsupported protocol scheme `subject`
  invalidPort,            // invalid port ":`subject`"
  cgiProxyRefusal,        // HTTP_PROXY under CGI (see proxy_config.hpp)
  badProxyUrl,            // invalid proxy URL `proxy`: the URL parser's failure (`io`)
  proxyUrlScheme,         // invalid proxy URL `proxy`: unsupported proxy scheme `subject`
  proxyUrlNoHost,         // invalid proxy URL `proxy`: missing proxy host
  proxyUrlHost,           // invalid proxy URL `proxy`: invalid host `subject`
  proxyUrlPort,           // invalid proxy URL `proxy`: invalid port `subject`
  unsupportedProxyScheme, // proxy scheme `subject` is not supported
  invalidFieldName,       // invalid header field name `subject`
  invalidFieldValue,      // invalid header field value for `subject`
  // Reaching the server.
  lookup,             // dial tcp: lookup `subject`: `io`
  connect,            // dial tcp `subject`: connect: `io`
  connectTimeLimit,   // dial tcp `subject`: connect time limit exceeded
  noAddress,          // dial tcp `subject`: no address
  tls,                // tls: `io`
  certificateRefused, // tls: `subject` (why the certificate was refused)
  handshakeTimeLimit, // TLS handshake timeout
  noH2Session,        // http2: cannot make a session
  // At a proxy (`proxy` names it).
  proxyUnreachable, // proxy "`proxy`" unreachable: the dial failure (`inner...`)
  tunnelFailed,     // ... failed to open a tunnel to `tunnelTo`: the failure (`inner...`)
  tunnelRefused,    // ... refused the tunnel to `tunnelTo` with status `number`
  tunnelExtraBytes, // ... sent bytes after its CONNECT answer
  // The exchange on the connection.
  write,          // write: `io`
  read,           // read: `io`
  requestBody,    // reading the request body: `io`
  closedEarly,    // server closed the connection before answering
  unexpectedEof,  // malformed HTTP response: unexpected EOF
  headerTooLarge, // malformed HTTP response: header block too large
  malformed,      // malformed HTTP response: `io`
  // HTTP/2.
  h2HeaderTooLarge, // http2: answer header block too large
  h2Library,        // http2: nghttp2's text for its error `number`
  h2NoMoreStreams,  // http2: the connection takes no more requests
  h2Refused,        // http2: the server refused the stream
  h2Reset,          // http2: stream reset by the server: the text of HTTP/2 error `number`
  h2ConnectionOver, // http2: the server ended the connection
  h2NoFinalAnswer,  // http2: stream ended without a final answer
  // Redirects.
  badLocation,      // failed to parse Location header `subject`: `io`
  tooManyRedirects, // stopped after 10 redirects
};

const boost::system::error_category& clientCategory();
// The name boost::system looks up (by argument) to turn the enum into an error_code.
// NOLINTNEXTLINE(readability-identifier-naming)
inline error_code make_error_code(ClientErrc e) { return {static_cast<int>(e), clientCategory()}; }

} // namespace routegate::client

template <>
struct boost::system::is_error_code_enum<routegate::client::ClientErrc> : std::true_type {};

namespace routegate::client {

// Why an exchange failed: a ClientErrc and what it concerns. Empty (false) when nothing failed.
// What a cause concerns beyond its codes is held apart and made only for a failure that names
// something: an empty cause, which every successful step returns, is two codes and a null.
class Cause {
public:
  error_code code; // a ClientErrc
  error_code io;   // the failure below: a system, TLS or parser error, or ClientErrc::timeLimit

  Cause() = default;
  Cause(ClientErrc c, error_code below = {}, std::string what = {});
  Cause(const Cause& other);
  Cause& operator=(const Cause& other);
  Cause(Cause&&) noexcept = default;
  Cause& operator=(Cause&&) noexcept = default;
  ~Cause() = default;

  explicit operator bool() const { return static_cast<bool>(code); }
  // What the code names (see ClientErrc).
  std::string_view subject() const;
  // A status or an nghttp2 error code.
  int number() const;
  void setNumber(int n);
  // A proxy's URL as shown (at a proxy, or of a proxy setting that cannot be used), and for a
  // tunnel the authority it was to reach.
  std::string_view proxy() const;
  std::string_view tunnelTo() const;
  void setProxy(std::string shown, std::string tunnel = {});
  // This cause as the failure behind `how` (proxyUnreachable or tunnelFailed) at `proxyShown`.
  Cause atProxy(ClientErrc how, std::string proxyShown, std::string tunnel = {}) &&;
  // This cause (a fault of the URL text) as why the redirect to `location` cannot be followed.
  Cause inLocation(std::string location) &&;
  // The text after "op url: ".
  std::string text() const;

private:
  struct Details {
    std::string subject;
    int number = 0;
    std::string proxy;
    std::string tunnelTo;
    // For proxyUnreachable and tunnelFailed: the failure behind it.
    ClientErrc innerCode{};
    error_code innerIo;
    std::string innerSubject;
  };
  Details& details();
  std::unique_ptr<Details> more_;
};

// Appended to the cause when the client's time limit had passed by the time of the failure.
inline constexpr std::string_view kTimeoutNote =
    "(client time limit exceeded while awaiting headers)";

struct Error {
  std::string op;  // "parse", or the method with only its first letter upper case ("Post")
  std::string url; // with any password shown as "***"
  Cause cause;
  bool timeout = false;

  std::string message() const;
};

// "op "url": cause", for failures a caller of the client finds in an answer.
std::string failureMessage(std::string_view op, std::string_view url, std::string_view cause);

// "POST" -> "Post".
std::string methodOp(std::string_view method);

} // namespace routegate::client
