#pragma once
// The front-end's two handlers: the file tree under /static/ and the page fallback.
#include "lib/http/handler.hpp"

namespace routegate {

Task<void> serveStaticTree(http::ResponseWriter& w, http::Request& r);
Task<void> servePageFallback(http::ResponseWriter& w, http::Request& r);

} // namespace routegate
