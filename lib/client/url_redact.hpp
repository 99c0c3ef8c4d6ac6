#pragma once
// URLs as they may appear in messages: any password shown as "***".
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace routegate::client {

// The URL text with the password of its user information replaced by "***".
std::string redactedUrl(const boost::urls::url_view& url);

// For a URL text that may not parse: the part before the first "#" (the whole text with
// `keepFragment`), with the text between "scheme://user:" and the last "@" before the next "/"
// replaced by "***".
std::string redactedUrlText(std::string_view text, bool keepFragment = false);

// Where redactedUrlText() puts "***": offset and length of that text in `text`.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};
std::optional<TextSpan> passwordInUrlText(std::string_view text);

} // namespace routegate::client
