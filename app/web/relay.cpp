#include "app/web/relay.hpp"

#include "lib/base/pipe.hpp"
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
constexpr std::string_view kBadStatus = "invalid status code from the routing engine";

// The browser's request as the engine gets it: every field, every value, in order, and the body
// as a stream.
client::Request engineRequest(http::Request& r, const EngineUrl& engine) {
  auto req = client::newRequest(r.watchClientGone(), kMethod, *engine.parsed,
                                r.body->hasBody() ? r.body : nullptr);
  req.target = engine.target;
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
  client::Client upstream(kTimeLimit);
  auto sent = co_await upstream.send(engineRequest(r, engine));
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
  // A body that broke off, reading or writing, ends cut: the browser cannot take it for whole.
  co_await pipe(resp, w, PipeRules{.holdFirst = kFirstBytes});
}

} // namespace routegate
