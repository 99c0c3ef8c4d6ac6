// The client's exchange as hops: each hop's target, one attempt on a pooled connection and one
// more on a new connection when the first could not have reached the server, and the redirect
// policy between hops.
#include "lib/client/client.hpp"

#include "lib/client/url_parse.hpp"

#include "lib/base/ascii.hpp"
#include "lib/client/connection_source.hpp"
#include "lib/client/exchange_control.hpp"
#include "lib/client/h2_exchange.hpp"
#include "lib/client/hop.hpp"
#include "lib/client/http1_exchange.hpp"
#include "lib/client/request_head.hpp"
#include "lib/client/target.hpp"
#include "lib/client/url_redact.hpp"

#include <boost/asio/recycling_allocator.hpp>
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

// One request on one connection and the header of its answer.
Task<HopOutcome> attempt(const ExchangePtr& x, const Hop& hop, const SharedTarget& target,
                         bool reuse) {
  const Target& t = *target;
  // Checked before connecting: a field that cannot be sent fails the exchange at once.
  Http1Head head = requestHead(hop, t);
  if (head.error) co_return HopOutcome::failed(std::move(head.error));
  auto w = std::make_unique<Wire>(x);
  w->target = target;
  if (Cause cause = co_await connectTo(*w, t, reuse))
    co_return HopOutcome::failed(std::move(cause));
  if (w->conn->h2()) co_return co_await exchangeH2(std::move(w), hop, t);
  co_return co_await exchangeHttp1(std::move(w), hop, head);
}

// One hop: its target, a kept connection, and one more try on a new connection when the first
// could not have reached the server.
Task<HopOutcome> sendHop(const ExchangePtr& x, const Hop& hop) {
  SharedTarget target = hop.target ? *hop.target : nullptr;
  if (!target)
    if (Cause cause = resolveShared(*hop.url, target))
      co_return HopOutcome::failed(std::move(cause));
  HopOutcome first = co_await attempt(x, hop, target, true);
  if (first.response || !first.retryable) co_return first;
  co_return co_await attempt(x, hop, target, false);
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
  auto x = std::allocate_shared<ExchangeControl>(net::recycling_allocator<ExchangeControl>(), exec,
                                                 deadline);
  x->armTotal();
  x->cancelOn(cancel);
  return x;
}

// The redirects an exchange follows, made at its first: the request as it goes on to each next
// URL, by the rules for the method, the sensitive fields and "Referer".
class Redirects {
public:
  explicit Redirects(const Request& req) : original_(req.header), method_(req.method) {}

  // Takes `location` (of an answer to `from`) as the next URL; the cause when it is not one.
  Cause aim(const urls::url& from, std::string location) {
    location_ = std::move(location);
    // Read as strictly as the engine's URL: the library alone would take "host:80a/x" as port 80.
    ParsedUrl ref = parseUrl(location_);
    if (ref.fault) return std::move(ref.fault).inLocation(location_);
    if (auto rr = urls::resolve(from, ref.url, next_); !rr)
      return Cause(ClientErrc::badLocation, rr.error(), location_);
    next_.remove_fragment();
    return {};
  }

  const std::string& location() const { return location_; }

  // The hop to the URL aimed at, after an answer with `status` to `from`; it borrows from here.
  Hop next(const urls::url& from, int status) {
    if (status != 307 && status != 308 && method_ != "GET" && method_ != "HEAD") method_ = "GET";
    if (originalHost_.empty()) originalHost_ = toLowerAscii(hostOf(from));
    if (!stripSensitive_ && !isDomainOrSubdomain(toLowerAscii(hostOf(next_)), originalHost_))
      stripSensitive_ = true;
    Fields header = original_;
    if (stripSensitive_)
      for (auto name : kSensitiveFields)
        header.erase(name);
    if (original_.get("Referer").empty() &&
        !(equalsIgnoreCase(from.scheme(), "https") && equalsIgnoreCase(next_.scheme(), "http"))) {
      urls::url referer = from;
      referer.remove_userinfo();
      header.set("Referer", std::string(referer.buffer()));
    }
    header_ = std::move(header);
    url_ = std::move(next_);
    next_ = urls::url();
    return Hop{method_, &url_, &header_, nullptr};
  }

private:
  const Fields& original_;
  std::string method_;
  std::string originalHost_; // set at the first redirect
  bool stripSensitive_ = false;
  std::string location_;
  urls::url next_;
  // What the hop under way borrows.
  urls::url url_;
  Fields header_;
};

} // namespace

Task<Result<Response>> Client::send(Request req) {
  const ExchangePtr x = startExchange(co_await net::this_coro::executor, timeout_, req.cancel);
  Hop hop{req.method, req.url.get(), &req.header, req.body, req.target ? &req.target : nullptr};
  std::unique_ptr<Redirects> redirects; // rare: made at the first
  for (int requests = 1;; ++requests) {
    HopOutcome outcome = co_await sendHop(x, hop);
    if (!outcome.response)
      co_return Error{methodOp(req.method), redactedUrl(*hop.url), std::move(outcome.cause),
                      x->deadlinePassed()};
    Response& resp = *outcome.response;
    if (!mayRedirect(resp.status(), req.body != nullptr) || resp.header().get("Location").empty())
      co_return std::move(resp);

    if (!redirects) redirects = std::make_unique<Redirects>(req);
    if (Cause bad = redirects->aim(*hop.url, std::string(resp.header().get("Location")))) {
      resp.close();
      co_return Error{methodOp(req.method), redactedUrl(*hop.url), std::move(bad),
                      x->deadlinePassed()};
    }
    co_await drain(resp);
    if (requests >= kMaxRequests)
      co_return Error{methodOp(req.method), redirects->location(),
                      Cause(ClientErrc::tooManyRedirects), x->deadlinePassed()};
    hop = redirects->next(*hop.url, resp.status());
  }
}

} // namespace routegate::client
