/*
 * Hides the password of a URL, through the library's setter when it is parsed, and by searching
 * the raw text when it may not be.
 */
#include "lib/client/url_redact.hpp"

#include <boost/url/url.hpp>

namespace routegate::client {

namespace {
constexpr std::string_view kRedacted = "***";
}

std::string redactedUrl(const boost::urls::url_view& url) {
  if (!url.has_password()) return std::string(url.buffer());
  boost::urls::url copy(url);
  copy.set_encoded_password(kRedacted);
  return std::string(copy.buffer());
}

std::optional<TextSpan> passwordInUrlText(std::string_view text) {
  text = text.substr(0, text.find('#'));
  auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  auto authorityStart = slashes + 2;
  // Only "/" ends the authority here, not "?", so a password holding an unescaped "?" is still
  // covered whole.
  auto authorityEnd = text.find('/', authorityStart);
  std::string_view authority = text.substr(authorityStart, authorityEnd == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : authorityEnd - authorityStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TextSpan{authorityStart + colon + 1, at - colon - 1};
}

std::string redactedUrlText(std::string_view text, bool keepFragment) {
  std::string out(keepFragment ? text : text.substr(0, text.find('#')));
  // The offsets also fit the shortened copy, because the password is searched for only before the
  // "#".
  if (auto password = passwordInUrlText(text))
    out.replace(password->offset, password->size, kRedacted);
  return out;
}

} // namespace routegate::client
