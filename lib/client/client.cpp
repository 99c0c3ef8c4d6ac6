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

// The HTTP/1.1 head of the hop's request to `t`.
Http1Head requestHead(const Hop& hop, const Target& t) {
  const bool absoluteForm = t.proxy && t.scheme == "http";
  return http1RequestHead(
      RequestHeadInput{hop.method, *hop.url, *hop.header, hop.body != nullptr}, t.hostField,
      absoluteForm ? std::string_view(t.scheme) : std::string_view(),
      absoluteForm ? std::string_view(t.proxy->authorization) : std::string_view());
}

// One request on one connection and the header of its answer, into `out`.
Task<void> attempt(const ExchangePtr& x, const Hop& hop, const Target& t, bool pooled,
                   HopOutcome& out) {
  // Checked before connecting: a field that cannot be sent fails the exchange at once.
  Http1Head head = requestHead(hop, t);
  if (head.error) {
    out.cause = std::move(head.error);
    co_return;
  }
  auto w = std::make_unique<Wire>(x);
  w->poolKey = t.poolKey;
  out.cause = co_await connectTo(*w, t, pooled);
  if (out.cause) co_return;
  if (w->conn->h2())
    co_await exchangeH2(std::move(w), hop, t, out);
  else
    co_await exchangeHttp1(std::move(w), hop, head, out);
}

// One hop into `out` (which holds no outcome yet): its target, a pooled connection and one more
// try on a new connection when the first could not have reached the server. The outcomes are
// written in place rather than returned, so that no frame holds them twice.
Task<void> sendHop(const ExchangePtr& x, const Hop& hop, HopOutcome& out) {
  Target target;
  out.cause = resolveTarget(*hop.url, target);
  if (out.cause) co_return;
  co_await attempt(x, hop, target, true, out);
  if (out.response || !out.retryable) co_return;
  out.reset();
  co_await attempt(x, hop, target, false, out);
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

// An answer with this status is followed when it names where to (a request with a body is not
// sent on again).
bool mayRedirect(int status, bool hadBody) {
  return status == 301 || status == 302 || status == 303 ||
         ((status == 307 || status == 308) && !hadBody);
}

ExchangePtr startExchange(const net::any_io_executor& exec, std::chrono::nanoseconds timeout,
                          net::cancellation_slot cancel) {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto x = std::make_shared<ExchangeControl>(exec, deadline);
  x->armTotal();
  x->cancelOn(cancel);
  return x;
}

// The exchange's control, made in here rather than in send() to keep what making it takes out of
// that frame, and its first hop.
Task<void> firstHop(Request& req, std::chrono::nanoseconds timeout, ExchangePtr& x,
                    HopOutcome& out) {
  x = startExchange(co_await net::this_coro::executor, timeout, req.cancel);
  co_await sendHop(x, Hop{req.method, &req.url, &req.header, req.body}, out);
}

// The exchange after its first hop failed or answered with a redirect: the failure as an
// Error, or the redirects followed. Apart from send() so that the usual exchange's frame holds
// none of this.
// GCC 12 sees the coroutine frame, taken from Asio's frame operator new (aligned_alloc when its
// cache is empty), freed by the matching operator delete, and takes the pair for mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<Response>> afterFirstHop(const ExchangePtr& x, Request& req, HopOutcome& outcome) {
  const bool hadBody = req.body != nullptr;
  const http::Fields& original = req.header;
  std::string originalHost; // set at the first redirect
  bool stripSensitive = false;
  // The hop under way borrows these once it is a redirect's.
  std::string method = req.method;
  urls::url url;
  http::Fields redirectHeader;

  Hop hop{req.method, &req.url, &req.header, req.body};
  for (int requests = 1;; ++requests) {
    if (requests > 1) {
      outcome.reset();
      co_await sendHop(x, hop, outcome);
    }
    if (!outcome.response)
      co_return Error{methodOp(req.method), redactedUrl(*hop.url), std::move(outcome.cause),
                      x->deadlinePassed()};

    Response resp = std::move(*outcome.response);
    int status = resp.status();
    bool follow = mayRedirect(status, hadBody);
    std::string location(resp.header().get("Location"));
    if (!follow || location.empty()) co_return std::move(resp);
    if (status != 307 && status != 308 && method != "GET" && method != "HEAD") method = "GET";

    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    error_code perr;
    if (!ref)
      perr = ref.error();
    else if (auto rr = urls::resolve(*hop.url, *ref, next); !rr)
      perr = rr.error();
    if (perr) {
      resp.close();
      co_return Error{methodOp(req.method), redactedUrl(*hop.url),
                      Cause(ClientErrc::badLocation, perr, location), x->deadlinePassed()};
    }
    next.remove_fragment();
    co_await drain(resp);
    if (requests >= kMaxRequests)
      co_return Error{methodOp(req.method), location, Cause(ClientErrc::tooManyRedirects),
                      x->deadlinePassed()};

    if (requests == 1) originalHost = toLowerAscii(hostOf(*hop.url));
    if (!stripSensitive && !isDomainOrSubdomain(toLowerAscii(hostOf(next)), originalHost))
      stripSensitive = true;
    http::Fields header = original;
    if (stripSensitive)
      for (auto name : kSensitiveFields)
        header.erase(name);
    if (original.get("Referer").empty() && !(equalsIgnoreCase(hop.url->scheme(), "https") &&
                                             equalsIgnoreCase(next.scheme(), "http"))) {
      urls::url referer = *hop.url;
      referer.remove_userinfo();
      header.set("Referer", std::string(referer.buffer()));
    }
    redirectHeader = std::move(header);
    url = std::move(next);
    hop = Hop{method, &url, &redirectHeader, nullptr};
  }
}
#pragma GCC diagnostic pop

} // namespace

// The usual exchange is one hop answered with something other than a redirect; its frame is
// kept under the size the loop recycles frames of, so that it costs no allocation.
Task<Result<Response>> Client::send(Request req) {
  ExchangePtr x;
  HopOutcome outcome;
  co_await firstHop(req, timeout_, x, outcome);
  if (outcome.response && !mayRedirect(outcome.response->status(), req.body != nullptr))
    co_return std::move(*outcome.response);
  co_return co_await afterFirstHop(x, req, outcome);
}

} // namespace routegate::client
