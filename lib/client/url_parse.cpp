/*
 * Checks a URL text against its own character rules and only then lets the URL library build the
 * `url` object from it. parseUrl() looks for control characters and runs a Reader, whose read()
 * walks scheme, authority, path, query and fragment in that order and stops at the first fault.
 * The spans it records for authority and host are then used to verify the library's result, or to
 * repair it. Fault texts are built inside the Reader, where hidden() decides whether the offending
 * text may be quoted.
 */
#include "lib/client/url_parse.hpp"

#include "lib/base/quote.hpp"
#include "lib/base/utf8.hpp"
#include "lib/client/url_redact.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

namespace routegate::client {

namespace {

namespace urls = boost::urls;

constexpr std::size_t npos = std::string_view::npos;
// checkPart() compares the part's name with this to choose the messages that never quote the whole
// part, since user information can hold a password.
constexpr std::string_view kUserInformation = "user information";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != npos; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// The characters each part takes besides percent escapes.
bool userInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool regNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool pathChar(char c) { return regNameChar(c) || c == ':' || c == '@' || c == '/'; }
bool queryChar(char c) { return pathChar(c) || c == '?'; }
bool futureChar(char c) { return regNameChar(c) || c == ':'; }

// Half-open offsets into the text: `end` is one past the last character.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Reads one text, left to right; the first fault found is the one told.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text), password_(passwordInUrlText(text)) {}

  std::optional<std::string> read();

  // What was read of the text, up to the fault if any.
  bool hasAuthority = false;
  Span authority, host;
  bool faultInFragment = false;

private:
  std::string_view at(Span s) const { return text_.substr(s.begin, s.end - s.begin); }
  // Whether `s` touches a password, as the URL shown in the message hides it, or as the user
  // information read here holds it.
  bool hidden(Span s) const {
    // Both ranges are half-open, so touching ends do not overlap: with a password at [9, 12), the
    // span [8, 10) is hidden and [12, 14) is not.
    auto overlaps = [&](Span p) { return p.begin < s.end && s.begin < p.end; };
    if (password_ && overlaps({password_->offset, password_->offset + password_->size}))
      return true;
    return ownPassword_ && overlaps(*ownPassword_);
  }
  // The character at `i`, a whole UTF-8 sequence when it begins one.
  Span character(std::size_t i) const {
    char32_t c = 0;
    std::size_t len = decodeUtf8(text_, i, c);
    // A length of 0 from the decoder becomes one byte, so the span is never empty and a message
    // has something to quote.
    return {i, i + (len ? len : 1)};
  }
  std::optional<std::string> checkPart(Span part, std::string_view name, bool (*allowed)(char));
  std::optional<std::string> readAuthority();

  std::string_view text_;
  std::optional<TextSpan> password_;
  std::optional<Span> ownPassword_;
};

// Walks the part byte by byte; `%` is handled before `allowed` is asked, so the predicates need
// not list it. An empty part passes.
std::optional<std::string> Reader::checkPart(Span part, std::string_view name,
                                             bool (*allowed)(char)) {
  for (std::size_t i = part.begin; i < part.end; ++i) {
    char c = text_[i];
    if (c == '%') {
      // Both digits must lie inside this part: in "/a%4?1" the path ends at the "?", so the escape
      // is cut short and told as "%4". After a good escape the loop's own step moves past the
      // second digit.
      if (i + 2 < part.end && isHexDigit(text_[i + 1]) && isHexDigit(text_[i + 2])) {
        i += 2;
        continue;
      }
      Span escape{i, std::min(i + 3, part.end)};
      if (hidden(escape)) return "invalid URL escape in " + std::string(name);
      return "invalid URL escape " + quote(at(escape));
    }
    if (allowed(c)) continue;
    Span bad = character(i);
    if (name == kUserInformation) {
      if (hidden(bad)) return "invalid character in user information";
      return "invalid character " + quote(at(bad)) + " in user information";
    }
    // This message quotes the whole part as well as the character, so a password anywhere in the
    // part suppresses both.
    if (hidden(bad) || hidden(part)) return "invalid character in " + std::string(name);
    return "invalid character " + quote(at(bad)) + " in " + std::string(name) + " " +
           quote(at(part));
  }
  return std::nullopt;
}

std::optional<std::string> Reader::readAuthority() {
  // The last "@" ends the user information, so in "a@b@host" the host is "host" and the earlier
  // "@" is then refused as a character of the user information.
  std::size_t atSign = at(authority).rfind('@');
  host.begin = authority.begin;
  if (atSign != npos) {
    Span userInfo{authority.begin, authority.begin + atSign};
    std::size_t colon = at(userInfo).find(':');
    // Must be set before the check on the next line, whose messages ask hidden(). The first colon
    // separates, so "u:a:b" has the password "a:b".
    if (colon != npos) ownPassword_ = Span{userInfo.begin + colon + 1, userInfo.end};
    if (auto fault = checkPart(userInfo, kUserInformation, userInfoChar)) return fault;
    host.begin = userInfo.end + 1;
  }
  std::size_t portColon = npos;
  if (host.begin < authority.end && text_[host.begin] == '[') {
    std::size_t close = text_.find(']', host.begin);
    if (close == npos || close >= authority.end) {
      Span rest{host.begin, authority.end};
      if (hidden(rest)) return "missing \"]\" in host";
      return "missing \"]\" in host " + quote(at(rest));
    }
    host.end = close + 1;
    std::string_view literal = text_.substr(host.begin + 1, close - host.begin - 1);
    bool future = !literal.empty() && (literal[0] == 'v' || literal[0] == 'V');
    bool valid = false;
    if (future) {
      std::size_t dot = literal.find('.');
      // Requires at least one character on each side of the dot: "v1.a" passes, "v.a" and "v1." do
      // not. Without a dot `valid` is false, which also keeps both loops below from running.
      valid = dot != npos && dot > 1 && dot + 1 < literal.size();
      for (std::size_t i = 1; valid && i < dot; ++i)
        valid = isHexDigit(literal[i]);
      for (std::size_t i = dot + 1; valid && i < literal.size(); ++i)
        valid = futureChar(literal[i]);
    } else {
      valid = static_cast<bool>(urls::parse_ipv6_address(literal));
    }
    if (!valid) {
      std::string what = future ? "invalid IP literal" : "invalid IPv6 address";
      if (hidden(host)) return what;
      return what + " " + quote(at(host));
    }
    if (host.end < authority.end) {
      if (text_[host.end] != ':') {
        Span bad = character(host.end);
        if (hidden(bad)) return "invalid character after host";
        return "invalid character " + quote(at(bad)) + " after host " + quote(at(host));
      }
      portColon = host.end;
    }
  } else {
    // Starting at the host skips the colon of the user information. An unbracketed "::1" therefore
    // gives an empty host and the port text "::1", which the digit check refuses.
    std::size_t colon = at(authority).find(':', host.begin - authority.begin);
    host.end = colon == npos ? authority.end : authority.begin + colon;
    if (auto fault = checkPart(host, "host", regNameChar)) return fault;
    if (colon != npos) portColon = host.end;
  }
  if (portColon == npos) return std::nullopt;
  Span port{portColon, authority.end}; // shown with its colon
  // Only the kind of character is checked here, so an empty port ("h:") passes this loop.
  for (char c : at(port).substr(1)) {
    if (isDigit(c)) continue;
    if (hidden(port)) return "invalid port after host";
    return "invalid port " + quote(at(port)) + " after host";
  }
  return std::nullopt;
}

std::optional<std::string> Reader::read() {
  std::size_t pos = 0;
  // A colon ends a scheme only when it comes before any "/", "?" or "#": "a/b:c" is all path,
  // while "engine:80/route" has the scheme "engine".
  std::size_t delim = text_.find_first_of(":/?#");
  if (delim != npos && text_[delim] == ':') {
    if (delim == 0) return "missing protocol scheme";
    Span scheme{0, delim};
    for (std::size_t i = 0; i < delim; ++i) {
      if (i == 0 ? isAlpha(text_[i]) : isSchemeChar(text_[i])) continue;
      Span bad = character(i);
      // Needs no hidden() check: a password is looked for only after "//", and the scheme ends
      // before any slash.
      return "invalid character " + quote(at(bad)) + " in scheme " + quote(at(scheme));
    }
    pos = delim + 1;
  }
  if (text_.substr(pos, 2) == "//") {
    hasAuthority = true;
    std::size_t end = text_.find_first_of("/?#", pos + 2);
    authority = {pos + 2, end == npos ? text_.size() : end};
    if (auto fault = readAuthority()) return fault;
    pos = authority.end;
  }
  std::size_t pathEnd = text_.find_first_of("?#", pos);
  Span path{pos, pathEnd == npos ? text_.size() : pathEnd};
  if (auto fault = checkPart(path, "path", pathChar)) return fault;
  std::size_t hash = text_.find('#', path.end);
  if (path.end < text_.size() && text_[path.end] == '?') {
    Span query{path.end + 1, hash == npos ? text_.size() : hash};
    if (auto fault = checkPart(query, "query", queryChar)) return fault;
  }
  if (hash != npos) {
    // Raised before the check so that an early return leaves it set; it tells parseUrl() that
    // everything before the "#" was accepted.
    faultInFragment = true;
    if (auto fault = checkPart({hash + 1, text_.size()}, "fragment", queryChar)) return fault;
    faultInFragment = false;
  }
  return std::nullopt;
}

} // namespace

ParsedUrl parseUrl(std::string_view text) {
  ParsedUrl out;
  std::size_t hash = text.find('#');
  std::size_t control = npos;
  for (std::size_t i = 0; i < text.size() && control == npos; ++i) {
    // Unsigned, because a negative char from a UTF-8 byte would compare below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) control = i;
  }
  if (control != npos && (hash == npos || control < hash)) {
    out.fault = Cause(ClientErrc::controlCharacter);
    return out;
  }
  Reader reader(text);
  std::optional<std::string> fault = reader.read();
  if (fault && !reader.faultInFragment) {
    out.fault = Cause(ClientErrc::badUrl, {}, std::move(*fault));
    return out;
  }
  if (control != npos || fault) {
    out.fault = control != npos ? Cause(ClientErrc::controlCharacter)
                                : Cause(ClientErrc::badUrl, {}, std::move(*fault));
    out.faultInFragment = true;
    return out;
  }
  auto part = [&](Span s) { return text.substr(s.begin, s.end - s.begin); };
  auto parsed = urls::parse_uri_reference(text);
  // Without an authority there is nothing the library could have split differently, so its result
  // is taken as it is.
  if (parsed && (!reader.hasAuthority || parsed->encoded_authority() == part(reader.authority))) {
    out.url = *parsed;
    return out;
  }
  // The library reads a name that begins like an IPv4 address ("10.0.0.1.nip.io") as that
  // address and the rest as the path, or refuses it: read the text with a stand-in name, then
  // give the URL its name.
  std::string_view host = part(reader.host);
  if (reader.hasAuthority && !host.empty() && host.front() != '[') {
    std::string standIn(text.substr(0, reader.host.begin));
    standIn += 'h';
    standIn += text.substr(reader.host.end);
    if (auto read = urls::parse_uri_reference(standIn)) {
      out.url = *read;
      out.url.set_encoded_host_name(host);
      // The rebuilt URL is accepted only when it equals the input byte for byte, so setting the
      // name cannot have altered it.
      if (out.url.buffer() == text) return out;
    }
  }
  // The attempt above may have filled the URL, which must be empty when a fault is returned.
  out.url.clear();
  out.fault = Cause(ClientErrc::badUrl, parsed ? error_code{} : parsed.error());
  return out;
}

} // namespace routegate::client
