#include "lib/client/error.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/quote.hpp"
#include "lib/client/proxy_config.hpp"

#include <nghttp2/nghttp2.h>

namespace routegate::client {

namespace {

// Wording that can stand without a subject. appendCause falls back on it, and it is also what
// shows when a client code is itself the lower error: read with `io` set to timeLimit gives "read:
// time limit exceeded".
class ClientCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "client"; }
  std::string message(int ev) const override {
    switch (static_cast<ClientErrc>(ev)) {
    case ClientErrc::canceled: return "request canceled";
    case ClientErrc::timeLimit: return "time limit exceeded";
    case ClientErrc::stopped: return "stopped";
    case ClientErrc::controlCharacter: return "invalid control character in URL";
    case ClientErrc::badUrl: return "invalid URL";
    case ClientErrc::noHost: return "no Host in request URL";
    case ClientErrc::unsupportedScheme: return "unsupported protocol scheme";
    case ClientErrc::invalidPort: return "invalid port";
    case ClientErrc::cgiProxyRefusal: return std::string(kCgiProxyRefusal);
    case ClientErrc::badProxyUrl: return "invalid proxy URL";
    case ClientErrc::proxyUrlScheme: return "unsupported proxy scheme";
    case ClientErrc::proxyUrlNoHost: return "missing proxy host";
    case ClientErrc::proxyUrlHost: return "invalid host";
    case ClientErrc::proxyUrlPort: return "invalid port";
    case ClientErrc::unsupportedProxyScheme: return "proxy scheme is not supported";
    case ClientErrc::invalidFieldName: return "invalid header field name";
    case ClientErrc::invalidFieldValue: return "invalid header field value";
    case ClientErrc::lookup: return "lookup";
    case ClientErrc::connect: return "connect";
    case ClientErrc::connectTimeLimit: return "connect time limit exceeded";
    case ClientErrc::noAddress: return "no address";
    case ClientErrc::tls: return "tls";
    case ClientErrc::certificateRefused: return "certificate refused";
    case ClientErrc::handshakeTimeLimit: return "TLS handshake timeout";
    case ClientErrc::noH2Session: return "http2: cannot make a session";
    case ClientErrc::proxyUnreachable: return "unreachable";
    case ClientErrc::tunnelFailed: return "failed to open a tunnel";
    case ClientErrc::tunnelRefused: return "refused the tunnel";
    case ClientErrc::tunnelExtraBytes: return "sent bytes after its CONNECT answer";
    case ClientErrc::write: return "write";
    case ClientErrc::read: return "read";
    case ClientErrc::requestBody: return "reading the request body";
    case ClientErrc::closedEarly: return "server closed the connection before answering";
    case ClientErrc::unexpectedEof: return "malformed HTTP response: unexpected EOF";
    case ClientErrc::headerTooLarge: return "malformed HTTP response: header block too large";
    case ClientErrc::malformed: return "malformed HTTP response";
    case ClientErrc::h2HeaderTooLarge: return "http2: answer header block too large";
    case ClientErrc::h2Library: return "http2: library failure";
    case ClientErrc::h2NoMoreStreams: return "http2: the connection takes no more requests";
    case ClientErrc::h2Refused: return "http2: the server refused the stream";
    case ClientErrc::h2Reset: return "http2: stream reset by the server";
    case ClientErrc::h2ConnectionOver: return "http2: the server ended the connection";
    case ClientErrc::h2NoFinalAnswer: return "http2: stream ended without a final answer";
    case ClientErrc::badLocation: return "failed to parse Location header";
    case ClientErrc::tooManyRedirects: return "stopped after 10 redirects";
    }
    // An error_code can carry any number, so a value outside the enum ends here, 0 included. The
    // switch has no default, which lets compilers warn about an enumerator left out.
    return "client failure";
  }
};

// The text of one cause: `code`, what it names and the failure below it.
void appendCause(std::string& out, const error_code& code, const error_code& io,
                 std::string_view subject, int number) {
  if (code.category() != clientCategory()) {
    out += code.message();
    return;
  }
  auto withIo = [&](std::string_view prefix) {
    out += prefix;
    out += ": ";
    out += io.message();
  };
  switch (static_cast<ClientErrc>(code.value())) {
  case ClientErrc::stopped:
  case ClientErrc::badProxyUrl: out += io.message(); break;
  case ClientErrc::badUrl:
    if (!subject.empty()) {
      out += subject;
      break;
    }
    out += "invalid URL";
    if (io) {
      out += " (";
      out += io.message();
      out += ')';
    }
    break;
  case ClientErrc::unsupportedScheme:
    out += "unsupported protocol scheme ";
    out += quote(subject);
    break;
  case ClientErrc::invalidPort: {
    // Not ":" + subject: GCC 12 takes that insert for an overlapping copy (-Wrestrict, a false
    // positive of its own, GCC bug 105329).
    std::string port(1, ':');
    port += subject;
    out += "invalid port ";
    out += quote(port);
    break;
  }
  case ClientErrc::certificateRefused:
    out += "tls: ";
    out += subject;
    break;
  case ClientErrc::proxyUrlScheme:
    out += "unsupported proxy scheme ";
    out += quote(subject);
    break;
  case ClientErrc::proxyUrlHost:
  case ClientErrc::proxyUrlPort:
    out += code.message();
    out += ' ';
    out += quote(subject);
    break;
  case ClientErrc::unsupportedProxyScheme:
    out += "proxy scheme ";
    out += quote(subject);
    out += " is not supported";
    break;
  case ClientErrc::invalidFieldName:
    out += "invalid header field name ";
    out += quote(subject);
    break;
  case ClientErrc::invalidFieldValue:
    out += "invalid header field value for ";
    out += quote(subject);
    break;
  case ClientErrc::lookup: withIo("dial tcp: lookup " + std::string(subject)); break;
  case ClientErrc::connect: withIo("dial tcp " + std::string(subject) + ": connect"); break;
  case ClientErrc::connectTimeLimit:
  case ClientErrc::noAddress:
    out += "dial tcp ";
    out += subject;
    out += ": ";
    out += code.message();
    break;
  case ClientErrc::tls:
  case ClientErrc::write:
  case ClientErrc::read:
  case ClientErrc::requestBody: withIo(code.message()); break;
  case ClientErrc::malformed: withIo("malformed HTTP response"); break;
  case ClientErrc::h2Library:
    out += "http2: ";
    out += nghttp2_strerror(number);
    break;
  case ClientErrc::h2Reset:
    out += "http2: stream reset by the server: ";
    out += nghttp2_http2_strerror(static_cast<std::uint32_t>(number));
    break;
  case ClientErrc::badLocation: withIo("failed to parse Location header " + quote(subject)); break;
  default: out += code.message();
  }
}

} // namespace

const boost::system::error_category& clientCategory() {
  // Categories without an id compare by address, so all client codes must refer to this one
  // object. Being built on the first call, it is ready even for code that runs during static
  // initialization.
  static const ClientCategory category;
  return category;
}

Cause::Cause(ClientErrc c, error_code below, std::string what)
    : code(make_error_code(c)), io(below) {
  if (!what.empty()) details().subject = std::move(what);
}

// A unique_ptr cannot be copied, so the copy gets a Details of its own, and a later setNumber() or
// setProxy() on one leaves the other as it was.
Cause::Cause(const Cause& other)
    : code(other.code), io(other.io),
      more_(other.more_ ? std::make_unique<Details>(*other.more_) : nullptr) {}

Cause& Cause::operator=(const Cause& other) {
  if (this != &other) {
    code = other.code;
    io = other.io;
    more_ = other.more_ ? std::make_unique<Details>(*other.more_) : nullptr;
  }
  return *this;
}

// The way to write to Details, created at first need. The getters test more_ instead and answer
// with an empty string or 0, so asking never allocates.
Cause::Details& Cause::details() {
  if (!more_) more_ = std::make_unique<Details>();
  return *more_;
}

std::string_view Cause::subject() const { return more_ ? std::string_view(more_->subject) : ""; }
int Cause::number() const { return more_ ? more_->number : 0; }
void Cause::setNumber(int n) { details().number = n; }
std::string_view Cause::proxy() const { return more_ ? std::string_view(more_->proxy) : ""; }
std::string_view Cause::tunnelTo() const { return more_ ? std::string_view(more_->tunnelTo) : ""; }

// Leaves `code` alone. With tunnelExtraBytes, for one, text() then gives: proxy "p" sent bytes
// after its CONNECT answer.
void Cause::setProxy(std::string shown, std::string tunnel) {
  Details& d = details();
  d.proxy = std::move(shown);
  d.tunnelTo = std::move(tunnel);
}

// Wraps one level deep: this cause's code, `io` and subject become the inner ones, while its
// number and proxy are not carried over. It is callable only on an rvalue because the subject is
// moved out.
Cause Cause::atProxy(ClientErrc how, std::string proxyShown, std::string tunnel) && {
  Cause out(how);
  Details& d = out.details();
  d.proxy = std::move(proxyShown);
  d.tunnelTo = std::move(tunnel);
  // Only the value is kept, and text() turns it back into a client code, so `code` must be of the
  // client's category.
  d.innerCode = static_cast<ClientErrc>(code.value());
  d.innerIo = io;
  if (more_) d.innerSubject = std::move(more_->subject);
  return out;
}

Cause Cause::inLocation(std::string location) && {
  Cause out(ClientErrc::badLocation, {}, std::move(location));
  Details& d = out.details();
  d.innerCode = static_cast<ClientErrc>(code.value());
  d.innerIo = io;
  if (more_) d.innerSubject = std::move(more_->subject);
  return out;
}

std::string Cause::text() const {
  static const Details none;
  const Details& d = more_ ? *more_ : none;
  std::string out;
  const auto what = static_cast<ClientErrc>(code.value());
  if (what >= ClientErrc::badProxyUrl && what <= ClientErrc::proxyUrlPort) {
    out += "invalid proxy URL ";
    out += quote(d.proxy);
    out += ": ";
  } else if (!d.proxy.empty()) {
    out += "proxy ";
    out += quote(d.proxy);
    out += ' ';
    switch (static_cast<ClientErrc>(code.value())) {
    case ClientErrc::proxyUnreachable:
      out += "unreachable: ";
      appendCause(out, make_error_code(d.innerCode), d.innerIo, d.innerSubject, 0);
      return out;
    case ClientErrc::tunnelFailed:
      out += "failed to open a tunnel to ";
      out += d.tunnelTo;
      out += ": ";
      appendCause(out, make_error_code(d.innerCode), d.innerIo, d.innerSubject, 0);
      return out;
    case ClientErrc::tunnelRefused:
      out += "refused the tunnel to ";
      out += d.tunnelTo;
      out += " with status ";
      out += std::to_string(d.number);
      return out;
    default: break;
    }
  }
  if (what == ClientErrc::badLocation && d.innerCode != ClientErrc{}) {
    out += "failed to parse Location header ";
    out += quote(d.subject);
    out += ": ";
    appendCause(out, make_error_code(d.innerCode), d.innerIo, d.innerSubject, 0);
    return out;
  }
  appendCause(out, code, io, d.subject, d.number);
  return out;
}

std::string failureMessage(std::string_view op, std::string_view url, std::string_view cause) {
  std::string out(op);
  out += ' ';
  out += quote(url);
  out += ": ";
  out += cause;
  return out;
}

std::string Error::message() const {
  std::string out = failureMessage(op, url, cause.text());
  if (timeout) {
    out += ' ';
    out += kTimeoutNote;
  }
  return out;
}

std::string methodOp(std::string_view method) {
  std::string out = toLowerAscii(method);
  // Only an ASCII letter is raised, without regard to locale: "pOST" gives "Post", while an empty
  // method stays empty and another first character is left as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

} // namespace routegate::client
