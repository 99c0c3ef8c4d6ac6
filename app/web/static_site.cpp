#include "app/web/static_site.hpp"

#include "lib/http/error_reply.hpp"

namespace routegate {

// Work in progress: the static site is not built yet.
Task<void> serveStaticTree(http::ResponseWriter& w, http::Request&) {
  co_await http::plainTextError(w, "404 page not found", 404);
}

Task<void> servePageFallback(http::ResponseWriter& w, http::Request&) {
  co_await http::plainTextError(w, "404 page not found", 404);
}

} // namespace routegate
