#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), as Basic authorization needs it.
#include <string>
#include <string_view>

namespace routegate {

std::string base64Encode(std::string_view data);

} // namespace routegate
