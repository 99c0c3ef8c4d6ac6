#include "app/web/relay.hpp"

#include "lib/base/block_pool.hpp"
#include "lib/base/quote.hpp"
#include "lib/client/client.hpp"
#include "lib/client/url_redact.hpp"
#include "lib/http/error_reply.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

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
constexpr std::string_view kBadStatus = "invalid status code from the routing engine";

// The length the browser declared, when its body is framed by one: the server's reader gives
// exactly that many bytes.
std::optional<std::uint64_t> declaredLength(const Fields& fields) {
  if (fields.has("Transfer-Encoding")) return std::nullopt;
  const auto* values = fields.find("Content-Length");
  if (!values || values->size() != 1) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] =
      std::from_chars(values->front().data(), values->front().data() + values->front().size(), n);
  if (ec != std::errc() || end != values->front().data() + values->front().size())
    return std::nullopt;
  return n;
}

// The browser's body as the client's body source.
class IncomingBody final : public client::BodySource {
public:
  IncomingBody(http::BodyReader& body, std::optional<std::uint64_t> length)
      : body_(body), length_(length) {}
  Task<IoResult> read(std::span<char> buf) override { return body_.read(buf); }
  std::optional<std::uint64_t> knownLength() const override { return length_; }

private:
  http::BodyReader& body_;
  std::optional<std::uint64_t> length_;
};

// Copies the engine's body to the browser. False when the copy broke off, reading or writing:
// the answer must then be cut (the server closes without completing its framing), so that the
// browser cannot take the cut body for a whole one.
Task<bool> relayBody(client::Response& resp, http::ResponseWriter& w) {
  // From the loop's pool of blocks: a frame holding it would be allocated for every exchange.
  Block block = takeBlock(copyBlockSize);
  std::span<char> buf(block.get(), copyBlockSize);
  std::size_t held = 0;
  bool ended = false;
  // The first bytes are held back up to kFirstBytes, waiting for them if need be; what else is
  // already here joins them, so that a small answer leaves in as few writes as it can.
  while (!ended && (held < kFirstBytes || (held < buf.size() && resp.ready()))) {
    IoResult rd = co_await resp.read(std::span<char>(buf.data() + held, buf.size() - held));
    if (rd.ec) {
      // What came before the failure still goes out, ahead of the cut.
      if (held > 0 && !co_await w.write(std::string_view(buf.data(), held))) co_await w.flush();
      co_return false;
    }
    if (rd.bytes == 0) ended = true;
    held += rd.bytes;
  }
  if (ended && held < kFirstBytes) {
    if (held > 0) co_await w.write(std::string_view(buf.data(), held));
    co_return true;
  }
  // Framed as a stream however soon it ends; an answer that has ended already leaves with its
  // last chunk in one write.
  w.streamBody();
  if (co_await w.write(std::string_view(buf.data(), held))) co_return false;
  if (ended) co_return true;
  if (!resp.ready() && co_await w.flush()) co_return false;
  // The copy: bytes wait in the server's buffer only while more of the body is already here.
  for (;;) {
    IoResult rd = co_await resp.read(buf);
    if (rd.ec) co_return false;
    if (rd.bytes == 0) co_return true;
    if (co_await w.write(std::string_view(buf.data(), rd.bytes))) co_return false;
    if (!resp.ready() && co_await w.flush()) co_return false;
  }
}

// The browser's request as the engine gets it: every field, every value, in order, and the body
// as a stream.
client::Request engineRequest(http::Request& r, const client::RequestUrl& url,
                              IncomingBody& incoming) {
  auto req = client::newRequest(r.watchClientGone(), kMethod, url,
                                r.body->hasBody() ? &incoming : nullptr);
  // The server drops the request's fields once the handler returns and nothing reads them
  // before, so they are moved rather than copied.
  req.header = std::move(r.fields);
  return req;
}

std::string badStatusMessage(const EngineUrl& engine, int status) {
  return client::failureMessage(client::methodOp(kMethod), client::redactedUrlText(engine.text),
                                std::string(kBadStatus) + " " + std::to_string(status));
}

void relayHeader(const client::Response& resp, http::ResponseWriter& w) {
  Fields& out = w.header();
  for (auto name : kRelayedFields)
    if (const auto* values = resp.header().find(name))
      for (const auto& v : *values)
        out.add(name, v);
  w.writeHeader(resp.status());
}

} // namespace

Task<void> proxyToValhalla(http::ResponseWriter& w, http::Request& r, const EngineUrl& engine) {
  if (!engine.parsed) {
    co_await http::plainTextError(w, engine.parsed.error().message(), 400);
    co_return;
  }
  IncomingBody incoming(*r.body, declaredLength(r.fields));
  client::Client upstream(kTimeLimit);
  auto sent = co_await upstream.send(engineRequest(r, *engine.parsed, incoming));
  if (!sent) {
    co_await http::plainTextError(w, sent.error().message(), 502);
    co_return;
  }
  client::Response& resp = *sent; // closes its body on every way out

  // The answer status must lie in 100..999; a smaller engine status cannot be relayed.
  if (resp.status() < 100) {
    co_await http::plainTextError(w, badStatusMessage(engine, resp.status()), 502);
    co_return;
  }
  relayHeader(resp, w);
  if (!co_await relayBody(resp, w)) w.abort();
}

} // namespace routegate
