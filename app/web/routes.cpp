/*
 * Builds the router once, pairing the file and health handlers with immediate forms, while the
 * relay has only its coroutine.
 */
#include "app/web/routes.hpp"

#include "app/web/relay.hpp"
#include "app/web/static_site.hpp"

namespace routegate {
namespace {

bool healthCheckNow(http::ResponseWriter& w, http::Request&) {
  w.writeHeader(200);
  return w.writeNow("ok");
}

Task<void> healthCheck(http::ResponseWriter& w, http::Request& r) {
  // healthCheckNow has already written the 200 header, so a false result leaves only the body to
  // send.
  if (!healthCheckNow(w, r)) co_await w.write("ok");
}

} // namespace

std::shared_ptr<http::Router> makeRoutes(const std::string& valhallaURL) {
  auto router = std::make_shared<http::Router>();
  router->handle("/static/", serveStaticTree, serveStaticTreeNow);
  router->handle("/healthz", healthCheck, healthCheckNow);
  // Parsed once here: every request relays to the same URL, or gets the same 400.
  auto engine = std::make_shared<const EngineUrl>(valhallaURL);
  // The captured shared_ptr keeps the EngineUrl alive for the coroutine, which holds it by
  // reference.
  router->handle("/route", [engine](http::ResponseWriter& w, http::Request& r) {
    return proxyToValhalla(w, r, *engine);
  });
  router->handle("/", servePageFallback, servePageFallbackNow);
  return router;
}

} // namespace routegate
