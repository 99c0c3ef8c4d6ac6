#pragma once
#include <string_view>

namespace routegate::http {

// The standard reason phrase of `status`, or "" for a code without one.
std::string_view statusText(int status);

} // namespace routegate::http
