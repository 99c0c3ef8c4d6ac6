#pragma once
#include "lib/http/request.hpp"
#include "lib/http/response_writer.hpp"

#include <functional>

namespace routegate::http {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// The same handler's answer where it needs no wait, given where the request arrived without a
// coroutine: true when it answered, through the writer's calls that do not wait (header(),
// writeHeader(), writeNow()); false, having touched nothing, when the request is for the
// coroutine handler. Run only for a request without a body.
using ImmediateHandler = std::function<bool(ResponseWriter&, Request&)>;

// What a server serves with: the handler, and optionally its immediate form.
struct Handlers {
  Handler handler;
  ImmediateHandler now;
};

} // namespace routegate::http
