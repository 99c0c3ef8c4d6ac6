#pragma once
// Content sniffing by the pattern rules of the WHATWG MIME Sniffing Standard, on at most the
// first 512 bytes. Plain text gives "text/plain; charset=utf-8".
#include <string_view>

namespace routegate {

inline constexpr std::size_t sniffLength = 512;

std::string_view sniffContentType(std::string_view data);

} // namespace routegate
