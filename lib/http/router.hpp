#pragma once
// The path router: picks a handler by path alone, or answers a redirect itself.
#include "lib/http/handler.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace routegate::http {

class Router {
public:
  // A pattern ending in "/" matches itself and every path below it; any other matches exactly.
  void handle(std::string pattern, Handler handler);
  // Serves one request: clean-path and trailing-slash redirects, "*" targets, else the handler.
  Task<void> serve(ResponseWriter& w, Request& r) const;

private:
  struct Route {
    std::string pattern;
    Handler handler;
    std::vector<std::string> segments; // the pattern's segments, without a trailing empty one
    bool subtree = false;              // the pattern ends in "/"
  };
  struct Match {
    const Route* route = nullptr;
    bool exact = false;       // matched a pattern without a trailing slash
    bool subtreeRoot = false; // the path plus "/" is exactly a subtree pattern
  };
  Match match(std::string_view cleanPath) const;
  std::vector<Route> routes_;
};

} // namespace routegate::http
