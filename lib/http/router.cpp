/*
 * Finds the handler for a request's path, or answers by itself with a 301 or the fixed reply to a
 * "*" target. A request is first turned into a decision with nothing written, and then acted on,
 * either by a coroutine or by the variant that must not wait. When the latter finds a route but
 * cannot finish, it notes the route in the request, and the coroutine picks that up instead of
 * deciding again. Matches point into the route table, which may move when a route is added, so the
 * routes belong in place before serving starts.
 */
#include "lib/http/router.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/block_pool.hpp"
#include "lib/base/clean_path.hpp"
#include "lib/base/url_path.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>

namespace routegate::http {
namespace {

constexpr std::string_view redirectContentType = "text/html; charset=utf-8";
constexpr std::string_view movedPermanentlyText = "Moved Permanently";
constexpr std::size_t asteriskBodyDiscard = 4096;

// Compares a percent-encoded segment, decoded on the fly, with a literal one.
bool decodedEquals(std::string_view escaped, std::string_view literal) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i, ++j) {
    char c = escaped[i];
    // A "%" without two hex digits after it is compared as a plain character. For "a%2Fb" against
    // "a/b", i skips the two digits while j moves by one, so both end together.
    if (c == '%' && i + 2 < escaped.size()) {
      int hi = hexValue(escaped[i + 1]);
      int lo = hexValue(escaped[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

// Walks the segments of a path that starts with "/": "/" has one empty segment, "/a/b/" has
// "a", "b" and an empty one.
class Segments {
public:
  // The path needs at least its leading "/", since substr(1) throws on an empty view. The segments
  // are views into the path and must not outlive it.
  explicit Segments(std::string_view path) : rest_(path.substr(1)) {}
  bool next(std::string_view& seg) {
    if (done_) return false;
    std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      seg = rest_;
      // An empty rest is still a last segment to hand out, so the end needs its own flag.
      done_ = true;
    } else {
      seg = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

private:
  std::string_view rest_;
  bool done_ = false;
};

// How the path's segments relate to the pattern's: how many leading ones agree, and how many
// the path has in all.
struct Comparison {
  std::size_t agreeing = 0;
  std::size_t total = 0;
};

using PathSegments = boost::container::small_vector<std::string_view, 8>;

Comparison compareSegments(const PathSegments& path, const std::vector<std::string>& pattern) {
  Comparison c;
  c.total = path.size();
  std::size_t n = std::min(path.size(), pattern.size());
  while (c.agreeing < n && decodedEquals(path[c.agreeing], pattern[c.agreeing]))
    ++c.agreeing;
  return c;
}

using RedirectBody = boost::container::small_vector<char, 192>; // on the stack when short

// Sets the redirect's fields and status; its body, for a GET, goes into `body`.
void prepareRedirect(ResponseWriter& w, const Request& r, std::string& target, RedirectBody& body) {
  // The query joins the target first, so that the link in the body and "Location" both carry it.
  if (!r.url.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.url.rawQuery);
  }
  const bool get = r.method == "GET";
  if (get || r.isHead()) w.header().set("Content-Type", redirectContentType);
  auto put = [&body](std::string_view t) { body.insert(body.end(), t.begin(), t.end()); };
  if (get) {
    put("<a href=\"");
    appendHtmlEscaped(body, target);
    put("\">");
    put(movedPermanentlyText);
    put("</a>.\n\n");
  }
  w.header().set("Location", target);
  w.writeHeader(301);
}

Task<void> redirect(ResponseWriter& w, const Request& r, std::string target) {
  RedirectBody body;
  prepareRedirect(w, r, target, body);
  if (!body.empty()) (void)co_await w.write(std::string_view(body.data(), body.size()));
}

// The redirect where its body, every byte of the target escaped at worst, is sure to be held.
bool redirectNow(ResponseWriter& w, const Request& r, std::string& target) {
  // The fixed text around the link takes 35 bytes, within the 64 allowed. A 99-byte target without
  // a query counts as (99 + 1) * 5 + 64 = 564. The test precedes every change, so a refusal here
  // leaves target and answer as they were.
  if ((target.size() + 1 + r.url.rawQuery.size()) * 5 + 64 > answerBufferSize) return false;
  RedirectBody body;
  prepareRedirect(w, r, target, body);
  return body.empty() || w.writeNow(std::string_view(body.data(), body.size()));
}

// Reads and drops up to `limit` bytes of a request body.
Task<void> discardBody(BodyReader& body, std::size_t limit) {
  std::string buf(std::min<std::size_t>(limit, 1024), '\0'); // a rare request: no frame bloat
  while (limit > 0) {
    IoResult res = co_await body.read(std::span<char>(buf.data(), std::min(limit, buf.size())));
    // A read error ends the loop like the end of the body does; the answer is written either way.
    if (res.ec || res.bytes == 0) break;
    limit -= res.bytes;
  }
}

// The answer to a "*" target, once an OPTIONS body is dealt with.
void asteriskAnswer(ResponseWriter& w, const Request& r) {
  if (r.method != "OPTIONS") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  w.header().set("Content-Length", "0");
  w.writeHeader(200);
}

Task<void> answerAsterisk(ResponseWriter& w, Request& r) {
  if (r.method == "OPTIONS" && r.body && r.body->hasBody())
    co_await discardBody(*r.body, asteriskBodyDiscard);
  asteriskAnswer(w, r);
}

} // namespace

void Router::handle(std::string pattern, Handler handler, ImmediateHandler now) {
  Route route;
  route.subtree = !pattern.empty() && pattern.back() == '/';
  std::string_view p = pattern;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // "/a/b/" becomes "a" and "b". For "/" nothing is left after the first slash, so the route has
  // no segments and agrees with every path.
  if (route.subtree && !p.empty()) p.remove_suffix(1);
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    route.segments.emplace_back(p.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  // p is a view into pattern, which may be moved only after the segments were copied out.
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  route.now = std::move(now);
  routes_.push_back(std::move(route));
  // Every match holds pointers into routes_, which may just have moved.
  known_.clear();
  for (const Route& r : routes_) {
    if (r.subtree) continue;
    std::string path;
    for (const std::string& seg : r.segments)
      path.append("/").append(seg);
    // The stored result is what match() gives for this same text, so a lookup and a full search
    // agree.
    if (!path.empty()) known_.push_back({path, match(path)});
  }
}

bool Router::matchKnown(std::string_view cleanPath, Match& m) const {
  for (const KnownPath& k : known_)
    if (k.path == cleanPath) {
      m = k.match;
      return true;
    }
  return false;
}

Router::Match Router::match(std::string_view cleanPath) const {
  Match best;
  std::size_t bestLength = 0;
  PathSegments segments;
  Segments walk(cleanPath);
  for (std::string_view seg; walk.next(seg);)
    segments.push_back(seg);
  for (const Route& route : routes_) {
    Comparison c = compareSegments(segments, route.segments);
    if (c.agreeing != route.segments.size()) continue;
    if (!route.subtree) {
      // An exact pattern replaces a subtree found earlier, and among equal exact patterns the
      // first one added stays.
      if (c.total == route.segments.size() && !best.exact) {
        best.route = &route;
        best.exact = true;
      }
    } else if (c.total == route.segments.size()) {
      best.subtreeRoot = true; // the path plus "/" would be this pattern
    } else if (!best.exact && (!best.route || route.segments.size() > bestLength)) {
      // The longest subtree wins: "/a/b/c" prefers "/a/b/" to "/a/". The test for no route yet
      // lets in "/", whose length 0 is never greater than bestLength.
      best.route = &route;
      bestLength = route.segments.size();
    }
  }
  return best;
}

Router::Decision Router::decide(const Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.kind = Decision::Kind::asterisk;
    return d;
  }
  std::string escapedCopy;
  const std::string_view escaped = r.url.escapedPathView(escapedCopy);
  std::string cleaned;
  const bool clean = isCleanPath(escaped);
  if (!clean) cleaned = cleanPath(escaped, true);
  const std::string_view path = clean ? std::string_view(escaped) : std::string_view(cleaned);

  Match m;
  if (!matchKnown(path, m)) m = match(path);
  // This comes before the redirect for unclean paths, so a path that needs both cleaning and a
  // slash gets there in one step. With both "/a" and "/a/" registered, "/a" is exact and is not
  // redirected.
  if (!m.exact && m.subtreeRoot && path.back() != '/') {
    std::string target = cleanPath(r.url.path, true);
    if (target.back() != '/') target.push_back('/');
    d.kind = Decision::Kind::redirect;
    d.target = escapePath(target);
    return d;
  }
  // An unclean path is redirected even when no route matches its cleaned form.
  if (!clean) {
    d.kind = Decision::Kind::redirect;
    d.target = std::move(cleaned);
    return d;
  }
  if (m.route) {
    d.kind = Decision::Kind::route;
    d.route = m.route;
  }
  return d;
}

Task<void> Router::serve(ResponseWriter& w, Request& r) const {
  // r.route is the index plus one, 0 meaning none, and counts only for the router that set it.
  // Both marks are cleared before the handler runs, so they serve once.
  if (r.routedBy == this && r.route > 0 && r.route <= routes_.size()) {
    const Route& route = routes_[r.route - 1];
    r.routedBy = nullptr;
    r.route = 0;
    co_await route.handler(w, r);
    co_return;
  }
  Decision d = decide(r);
  switch (d.kind) {
  case Decision::Kind::asterisk: co_await answerAsterisk(w, r); break;
  case Decision::Kind::redirect: co_await redirect(w, r, std::move(d.target)); break;
  case Decision::Kind::route: co_await d.route->handler(w, r); break;
  case Decision::Kind::none: break;
  }
}

bool Router::answerNow(ResponseWriter& w, Request& r) const {
  if (r.body && r.body->hasBody()) return false;
  Decision d = decide(r);
  switch (d.kind) {
  // Requests with a body were turned away above, so there is nothing to discard first.
  case Decision::Kind::asterisk: asteriskAnswer(w, r); return true;
  case Decision::Kind::redirect: return redirectNow(w, r, d.target);
  case Decision::Kind::route:
    if (d.route->now && d.route->now(w, r)) return true;
    r.routedBy = this;
    // The third route, at index 2, is stored as 3, and serve() reads routes_[2].
    r.route = static_cast<std::size_t>(d.route - routes_.data()) + 1;
    return false;
  case Decision::Kind::none: return true; // no handler answers: the empty 200 of serve()
  }
  return false;
}

Handlers Router::handlers(const std::shared_ptr<const Router>& router) {
  // Each callable holds its own shared_ptr, so the router lives as long as either of them.
  return {[router](ResponseWriter& w, Request& r) { return router->serve(w, r); },
          [router](ResponseWriter& w, Request& r) { return router->answerNow(w, r); }};
}

} // namespace routegate::http
