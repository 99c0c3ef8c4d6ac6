#include "app/web/relay.hpp"

#include "lib/base/quote.hpp"
#include "lib/client/client.hpp"
#include "lib/client/url_redact.hpp"
#include "lib/http/error_reply.hpp"

#include <array>
#include <chrono>

namespace routegate {

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 15s;
constexpr std::string_view kMethod = "POST";
// The answer fields that reach the browser; no other upstream field does.
constexpr std::array<std::string_view, 4> kRelayedFields = {"Content-Type", "Content-Encoding",
                                                            "Cache-Control", "Vary"};
// The first bytes of the engine's body are held back up to this many, so that a short body gets
// a computed "Content-Length" and sniffing sees them.
constexpr std::size_t kFirstBytes = 512;
constexpr std::size_t kCopyBuffer = 16 * 1024;
constexpr std::string_view kBadStatus = "invalid status code from the routing engine";

// The browser's body as the client's body source.
class IncomingBody final : public client::BodySource {
public:
  explicit IncomingBody(http::BodyReader& body) : body_(body) {}
  Task<IoResult> read(std::span<char> buf) override { return body_.read(buf); }

private:
  http::BodyReader& body_;
};

} // namespace

Task<void> proxyToValhalla(http::ResponseWriter& w, http::Request& r, const std::string& valhallaURL) {
  IncomingBody incoming(*r.body);
  auto req = client::newRequest(r.cancel, kMethod, valhallaURL,
                                r.body->hasBody() ? &incoming : nullptr);
  if (!req) {
    co_await http::plainTextError(w, req.error().message(), 400);
    co_return;
  }
  req->header = r.fields;

  client::Client upstream(kTimeLimit);
  auto sent = co_await upstream.send(std::move(*req));
  if (!sent) {
    co_await http::plainTextError(w, sent.error().message(), 502);
    co_return;
  }
  client::Response& resp = *sent; // closes its body on every way out

  // The answer status must lie in 100..999; a smaller engine status cannot be relayed.
  if (resp.status() < 100) {
    client::Error bad{client::methodOp(kMethod), client::redactedUrlText(valhallaURL),
                      std::string(kBadStatus) + " " + std::to_string(resp.status())};
    co_await http::plainTextError(w, bad.message(), 502);
    co_return;
  }

  http::Fields& out = w.header();
  for (auto name : kRelayedFields)
    if (const auto* values = resp.header().find(name))
      for (const auto& v : *values) out.add(name, v);
  w.writeHeader(resp.status());

  std::array<char, kCopyBuffer> buf;
  std::size_t held = 0;
  // A failure after the status was set cuts the answer: the server closes the connection
  // without completing its framing, so the browser cannot take the cut body for a whole one.
  while (held < kFirstBytes) {
    IoResult rd = co_await resp.read(std::span<char>(buf.data() + held, kFirstBytes - held));
    if (rd.ec) {
      if (held > 0 && !co_await w.write(std::string_view(buf.data(), held))) co_await w.flush();
      w.abort();
      co_return;
    }
    if (rd.bytes == 0) {
      if (held > 0) co_await w.write(std::string_view(buf.data(), held));
      co_return;
    }
    held += rd.bytes;
  }
  if (co_await w.write(std::string_view(buf.data(), held)) || co_await w.flush()) {
    w.abort();
    co_return;
  }
  for (;;) {
    IoResult rd = co_await resp.read(buf);
    if (rd.ec) {
      w.abort();
      co_return;
    }
    if (rd.bytes == 0) co_return;
    if (co_await w.write(std::string_view(buf.data(), rd.bytes)) || co_await w.flush()) {
      w.abort();
      co_return;
    }
  }
}

} // namespace routegate
