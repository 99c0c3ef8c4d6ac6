#pragma once
#include "lib/http/request.hpp"
#include "lib/http/response_writer.hpp"

#include <functional>

namespace routegate::http {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

} // namespace routegate::http
