#pragma once
// The service's route table: the file tree under /static/, the health check, the relay to the
// routing engine at `valhallaURL`, and the page fallback for every other path.
#include "lib/http/router.hpp"

#include <memory>
#include <string>

namespace routegate {

std::shared_ptr<http::Router> makeRoutes(const std::string& valhallaURL);

} // namespace routegate
