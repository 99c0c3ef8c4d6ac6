#pragma once
#include "lib/client/request.hpp"
#include "lib/http/handler.hpp"

#include <string>

namespace routegate {

// The routing engine's URL as configured and, parsed once at start, the URL each relayed request
// is made for, or why it makes none (each request is then answered 400 with that).
struct EngineUrl {
  explicit EngineUrl(std::string text)
      : text(std::move(text)), parsed(client::parseRequestUrl(this->text)),
        target(parsed ? client::resolveOnce(*parsed) : nullptr) {}

  std::string text;
  client::Result<client::RequestUrl> parsed;
  client::SharedTarget target; // where its requests go, resolved once; null: each send says why
};

// Relays the request to the routing engine at `engine` and streams its answer back.
Task<void> proxyToValhalla(http::ResponseWriter& w, http::Request& r, const EngineUrl& engine);

} // namespace routegate
