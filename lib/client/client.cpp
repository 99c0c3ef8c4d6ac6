// The client's exchange as hops: each hop's target, one attempt on a pooled connection and one
// more on a new connection when the first could not have reached the server, and the redirect
// policy between hops.
#include "lib/client/client.hpp"

#include "lib/base/ascii.hpp"
#include "lib/client/dial.hpp"
#include "lib/client/exchange_control.hpp"
#include "lib/client/h2_exchange.hpp"
#include "lib/client/hop.hpp"
#include "lib/client/http1_exchange.hpp"
#include "lib/client/request_head.hpp"
#include "lib/client/target.hpp"
#include "lib/client/url_redact.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <memory>
#include <optional>

namespace routegate::client {

namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr std::size_t kDrainLimit = 2048; // redirect bodies read to reuse the connection

// Not sent on to another host after a redirect.
const std::array<std::string_view, 6> kSensitiveFields = {
    "Authorization", "Www-Authenticate",    "Cookie",
    "Cookie2",       "Proxy-Authorization", "Proxy-Authenticate"};

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// One request on one connection and the header of its answer.
Task<HopOutcome> attempt(const ExchangePtr& x, const Hop& hop, const Target& t, bool pooled) {
  HopOutcome out;
  // Checked before connecting: a field that cannot be sent fails the exchange at once.
  const bool absoluteForm = t.proxy && t.scheme == "http";
  Http1Head head = http1RequestHead(
      RequestHeadInput{hop.method, hop.url, *hop.header, hop.body != nullptr}, t.hostField,
      absoluteForm ? std::string_view(t.scheme) : std::string_view(),
      absoluteForm ? std::string_view(t.proxy->authorization) : std::string_view());
  if (head.error) {
    out.cause = std::move(head.error);
    co_return out;
  }
  auto w = std::make_unique<Wire>(x);
  w->poolKey = t.poolKey;
  out.cause = co_await connectTo(*w, t, pooled);
  if (out.cause) co_return out;
  if (w->conn->h2()) co_return co_await exchangeH2(std::move(w), hop, t);
  co_return co_await exchangeHttp1(std::move(w), hop, head);
}

Task<void> drain(Response& resp) {
  char buf[512];
  std::size_t total = 0;
  while (total <= kDrainLimit) {
    IoResult r = co_await resp.read(buf);
    if (r.ec || r.bytes == 0) break;
    total += r.bytes;
  }
  resp.close();
}

} // namespace

Task<Result<Response>> Client::send(Request req) {
  auto exec = co_await net::this_coro::executor;
  std::optional<Clock::time_point> deadline;
  if (timeout_.count() > 0)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
  auto x = std::make_shared<ExchangeControl>(exec, deadline);
  x->armTotal();
  x->cancelOn(req.cancel);

  const bool hadBody = req.body != nullptr;
  const http::Fields& original = req.header;
  std::string originalHost; // set at the first redirect
  bool stripSensitive = false;
  http::Fields redirectHeader;

  // The first hop uses the request's URL and fields as they are; only redirects copy them.
  Hop hop{req.method, std::move(req.url), &req.header, req.body};
  for (int requests = 1;; ++requests) {
    Target target;
    Cause cause = resolveTarget(hop.url, target);
    HopOutcome outcome;
    if (!cause) {
      outcome = co_await attempt(x, hop, target, true);
      if (!outcome.response && outcome.retryable) outcome = co_await attempt(x, hop, target, false);
      cause = std::move(outcome.cause);
    }
    if (!outcome.response)
      co_return Error{methodOp(req.method), redactedUrl(hop.url), std::move(cause),
                      x->deadlinePassed()};

    Response resp = std::move(*outcome.response);
    int status = resp.status();
    std::string nextMethod = hop.method;
    bool follow = false;
    if (status == 301 || status == 302 || status == 303) {
      follow = true;
      if (hop.method != "GET" && hop.method != "HEAD") nextMethod = "GET";
    } else if (status == 307 || status == 308) {
      follow = !hadBody;
    }
    std::string location(resp.header().get("Location"));
    if (!follow || location.empty()) co_return std::move(resp);

    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    error_code perr;
    if (!ref)
      perr = ref.error();
    else if (auto rr = urls::resolve(hop.url, *ref, next); !rr)
      perr = rr.error();
    if (perr) {
      resp.close();
      co_return Error{methodOp(req.method), redactedUrl(hop.url),
                      Cause(ClientErrc::badLocation, perr, location), x->deadlinePassed()};
    }
    next.remove_fragment();
    co_await drain(resp);
    if (requests >= kMaxRequests)
      co_return Error{methodOp(req.method), location, Cause(ClientErrc::tooManyRedirects),
                      x->deadlinePassed()};

    if (requests == 1) originalHost = toLowerAscii(hostOf(hop.url));
    if (!stripSensitive && !isDomainOrSubdomain(toLowerAscii(hostOf(next)), originalHost))
      stripSensitive = true;
    http::Fields header = original;
    if (stripSensitive)
      for (auto name : kSensitiveFields)
        header.erase(name);
    if (original.get("Referer").empty() &&
        !(equalsIgnoreCase(hop.url.scheme(), "https") && equalsIgnoreCase(next.scheme(), "http"))) {
      urls::url referer = hop.url;
      referer.remove_userinfo();
      header.set("Referer", std::string(referer.buffer()));
    }
    redirectHeader = std::move(header);
    hop = Hop{nextMethod, std::move(next), &redirectHeader, nullptr};
  }
}

} // namespace routegate::client
