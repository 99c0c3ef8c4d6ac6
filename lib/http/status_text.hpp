#pragma once
#include <string_view>

namespace routegate::http {

// The standard reason phrase of `status`, or "" for a code without one.
std::string_view statusText(int status);
// "HTTP/1.1 <status> <reason>\r\n", with "status code <status>" for a code without a reason;
// made once for every three-digit code (the only codes an answer may have). Empty for others.
std::string_view statusLine(int status);

} // namespace routegate::http
