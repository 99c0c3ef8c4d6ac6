#pragma once
// One hop of an exchange: the request as sent to one URL (the first, or a redirect's), and
// what came of it.
#include "lib/base/fields.hpp"
#include "lib/client/body.hpp"
#include "lib/client/error.hpp"
#include "lib/client/response.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string>

namespace routegate::client {

struct Hop {
  std::string method;
  boost::urls::url url;
  const http::Fields* header = nullptr; // the request's own, or a redirect's copy
  BodySource* body = nullptr;
};

struct HopOutcome {
  std::optional<Response> response;
  Cause cause;
  // Nothing of the request can have reached the server on a reused connection: sending it
  // again on a new one is safe.
  bool retryable = false;
};

} // namespace routegate::client
