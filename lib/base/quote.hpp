#pragma once
// %q: the text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (\a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters).
#include <string>
#include <string_view>

namespace routegate {

std::string quote(std::string_view s);

} // namespace routegate
