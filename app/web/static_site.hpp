#pragma once
// The front-end's two handlers: the file tree under /static/ and the page fallback.
#include "lib/http/handler.hpp"

namespace routegate {

Task<void> serveStaticTree(http::ResponseWriter& w, http::Request& r);
Task<void> servePageFallback(http::ResponseWriter& w, http::Request& r);
// Their immediate forms (http::ImmediateHandler): a small file, a 304 or a 412 at once.
bool serveStaticTreeNow(http::ResponseWriter& w, http::Request& r);
bool servePageFallbackNow(http::ResponseWriter& w, http::Request& r);

} // namespace routegate
