#pragma once
// One hop of an exchange: the request as sent to one URL (the first, or a redirect's), and
// what came of it.
#include "lib/base/fields.hpp"
#include "lib/client/body.hpp"
#include "lib/client/error.hpp"
#include "lib/client/response.hpp"
#include "lib/client/target.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string_view>

namespace routegate::client {

// It borrows everything: from the request for the first hop, from the exchange's Redirects after.
struct Hop {
  std::string_view method;
  const boost::urls::url* url = nullptr;
  const Fields* header = nullptr; // the request's own, or a redirect's copy
  ByteSource* body = nullptr;
  const SharedTarget* target = nullptr; // resolved before for `url`, or null
};

// The answer to a hop, or why there is none.
struct HopOutcome {
  std::optional<Response> response;
  Cause cause;
  // Nothing of the request can have reached the server on a reused connection: sending it
  // again on a new one is safe.
  bool retryable = false;

  static HopOutcome answered(Response response) {
    return HopOutcome{std::move(response), Cause(), false};
  }
  static HopOutcome failed(Cause cause, bool retryable = false) {
    return HopOutcome{std::nullopt, std::move(cause), retryable};
  }
};

} // namespace routegate::client
