#pragma once
// The path router: picks a handler by path alone, or answers a redirect itself.
#include "lib/http/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::http {

class Router {
public:
  // A pattern ending in "/" matches itself and every path below it; any other matches exactly.
  // `now`, when given, answers the pattern's requests that need no wait (ImmediateHandler).
  void handle(std::string pattern, Handler handler, ImmediateHandler now = {});
  // Serves one request: clean-path and trailing-slash redirects, "*" targets, else the handler.
  Task<void> serve(ResponseWriter& w, Request& r) const;
  // serve() for a request that can be answered without waiting: the redirects, "*" targets
  // and the routes with an immediate handler. False, with nothing touched, for the others.
  bool answerNow(ResponseWriter& w, Request& r) const;
  // Both, for a server.
  static Handlers handlers(const std::shared_ptr<const Router>& router);

private:
  struct Route {
    std::string pattern;
    Handler handler;
    ImmediateHandler now;
    std::vector<std::string> segments; // the pattern's segments, without a trailing empty one
    bool subtree = false;              // the pattern ends in "/"
  };
  struct Match {
    const Route* route = nullptr;
    bool exact = false;       // matched a pattern without a trailing slash
    bool subtreeRoot = false; // the path plus "/" is exactly a subtree pattern
  };
  Match match(std::string_view cleanPath) const;
  // match() of the path of an exact pattern, worked out once as routes are added (most
  // requests name one); false for any other path.
  bool matchKnown(std::string_view cleanPath, Match& m) const;

  // What serve() does with a request, decided before anything is written.
  struct Decision {
    enum class Kind { asterisk, redirect, route, none } kind = Kind::none;
    const Route* route = nullptr;
    std::string target; // of the redirect, escaped, its query not yet added
  };
  Decision decide(const Request& r) const;
  std::vector<Route> routes_;
  struct KnownPath {
    std::string path;
    Match match;
  };
  std::vector<KnownPath> known_;
};

} // namespace routegate::http
