#include "lib/http/request_parser.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/chunked_feed.hpp"
#include "lib/base/known_field_names.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>

namespace routegate::http {
namespace beast_http = boost::beast::http;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "scheme://authority" prefix length of an absolute-form target, or 0.
std::size_t absolutePrefix(std::string_view t) {
  if (t.empty() || !isAlpha(t[0])) return 0;
  std::size_t i = 1;
  while (i < t.size() && (isAlpha(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.'))
    ++i;
  if (t.substr(i, 3) != "://") return 0;
  i += 3;
  std::size_t end = t.find_first_of("/?", i);
  return end == std::string_view::npos ? t.size() : end;
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

// A quoted-string starting at `i`; moves `i` past it.
bool skipQuoted(std::string_view v, std::size_t& i) {
  if (i >= v.size() || v[i] != '"') return false;
  for (++i; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= v.size()) return false;
      c = static_cast<unsigned char>(v[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

std::string_view takeToken(std::string_view v, std::size_t& i) {
  std::size_t start = i;
  while (i < v.size() && isTokenChar(v[i]))
    ++i;
  return v.substr(start, i - start);
}

// Walks a Transfer-Encoding value: true when all of it is a list of transfer codings
// (token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ), empty elements allowed),
// calling `onCoding` with each coding's name. The parser alone stops at the first byte it does
// not expect and takes the token before it.
template <class F> bool forEachTransferCoding(std::string_view v, F&& onCoding) {
  std::size_t i = 0;
  for (;;) {
    while (i < v.size() && (isOws(v[i]) || v[i] == ','))
      ++i;
    if (i == v.size()) return true;
    std::string_view name = takeToken(v, i);
    if (name.empty()) return false;
    onCoding(name);
    for (;;) {
      while (i < v.size() && isOws(v[i]))
        ++i;
      if (i == v.size()) return true;
      if (v[i] == ',') break;
      if (v[i] != ';') return false;
      ++i;
      while (i < v.size() && isOws(v[i]))
        ++i;
      if (takeToken(v, i).empty()) return false;
      while (i < v.size() && isOws(v[i]))
        ++i;
      if (i == v.size() || v[i] != '=') return false;
      ++i;
      while (i < v.size() && isOws(v[i]))
        ++i;
      if (i < v.size() && v[i] == '"') {
        if (!skipQuoted(v, i)) return false;
      } else if (takeToken(v, i).empty()) {
        return false;
      }
    }
  }
}

// uri-host [ ":" port ], the host a reg-name, an IPv4 address or a bracketed IP literal.
bool validHost(std::string_view v) {
  // The usual name or address with a port is told at a glance; the rest goes to the URL parser.
  std::size_t i = 0;
  while (i < v.size() && (isAlnum(v[i]) || v[i] == '.' || v[i] == '-'))
    ++i;
  if (i == v.size()) return true;
  if (v[i] == ':') {
    std::size_t j = i + 1;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9')
      ++j;
    if (j == v.size()) return true;
  }
  auto a = boost::urls::parse_authority(v);
  return a && !a->has_userinfo();
}

// One more Transfer-Encoding line: false unless it is a list of codings and, with what came
// before, chunked is at most the very last of them.
bool takeTransferCodings(std::string_view value, bool& lastChunked) {
  bool chunkedNotLast = false;
  bool valid = forEachTransferCoding(value, [&](std::string_view coding) {
    if (lastChunked) chunkedNotLast = true;
    lastChunked = equalsIgnoreCase(coding, "chunked");
  });
  return valid && !chunkedNotLast;
}

// One more Host line: false for a second one or a value that is not a host.
bool takeHost(std::string_view value, int& hosts) { return ++hosts == 1 && validHost(value); }

} // namespace

bool parseTarget(std::string_view target, UrlPath& url) {
  if (target == "*") {
    url.path.assign(1, '*'); // not = "*": a GCC 12 -Wrestrict false positive (bug 105651)
    url.rawPath.clear();
    url.rawQuery.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    std::size_t prefix = absolutePrefix(rest);
    if (prefix == 0) return false;
    rest.remove_prefix(prefix);
  }
  std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q == std::string_view::npos)
    url.rawQuery.clear();
  else
    url.rawQuery.assign(rest.substr(q + 1));
  return url.setEscapedPath(path);
}

void RequestParser::start(Request& out) {
  out_ = &out;
  parser_.reset();
  parser_.emplace(*this);
  // The own limit below is the one that counts; the parser's must never trip first.
  parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes + 1));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  headerBytes_ = 0;
  scanner_.reset();
  chunkStarved_ = false;
  hostCount_ = 0;
  sawLength_ = false;
  sawTransferEncoding_ = false;
  lastCodingChunked_ = false;
  expectContinue_ = false;
  hasBody_ = false;
  inTrailer_ = false;
}

ParseStatus RequestParser::parseHeader(std::string_view in, std::size_t& consumed) {
  consumed = 0;
  std::size_t allowance = maxHeaderBytes - headerBytes_;
  std::string_view fed = in.substr(0, allowance);
  error_code ec;
  // A head in pieces goes to the parser line by line, so that it refuses a bad line at once.
  std::size_t n = feedHead(*parser_, scanner_, fed, ec);
  consumed = n;
  headerBytes_ += n;
  if (ec == beast_http::error::need_more) {
    if (fed.size() == allowance) return ParseStatus::tooLarge;
    return ParseStatus::needMore;
  }
  if (ec == beast_http::error::header_limit) return ParseStatus::tooLarge;
  if (ec) return ParseStatus::bad;
  if (!parser_->is_header_done()) return ParseStatus::needMore;
  inTrailer_ = true;
  parser_->eager(true);
  return parser_->is_done() ? ParseStatus::done : ParseStatus::headerDone;
}

ParseStatus RequestParser::parseBody(std::string_view in, std::span<char> out,
                                     std::size_t& consumed, std::size_t& produced) {
  consumed = 0;
  produced = 0;
  if (parser_->is_done()) return ParseStatus::done;
  if (in.empty()) return ParseStatus::needMore;
  sink_ = out;
  produced_ = 0;
  error_code ec;
  consumed = feedParser(*parser_, net::buffer(in.data(), in.size()), ec, chunkStarved_);
  produced = produced_;
  sink_ = {};
  if (ec && ec != beast_http::error::need_buffer && ec != beast_http::error::need_more)
    return ParseStatus::bad;
  if (produced > 0) return ParseStatus::bodyData;
  if (parser_->is_done()) return ParseStatus::done;
  return ParseStatus::needMore;
}

// GCC 12 warns that the empty boost::optional Beast returns may be read uninitialized; an empty
// one is never read (-Wmaybe-uninitialized, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::uint64_t> RequestParser::remainingLength() const {
  auto n = parser_->content_length_remaining();
  if (!n) return std::nullopt;
  return *n;
}
#pragma GCC diagnostic pop

std::size_t RequestParser::copyBody(std::string_view body, error_code& ec) {
  std::size_t room = sink_.size() - produced_;
  if (room == 0) {
    ec = beast_http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(room, body.size());
  std::memcpy(sink_.data() + produced_, body.data(), n);
  produced_ += n;
  return n;
}

void RequestParser::Impl::on_request_impl(verb, bsv method, bsv target, int version,
                                          error_code& ec) {
  Request& r = *owner_.out_;
  r.method.assign(method);
  r.target.assign(target);
  r.version = version;
  if (!parseTarget(target, r.url)) ec = beast_http::error::bad_target;
}

void RequestParser::Impl::on_field_impl(field f, bsv name, bsv value, error_code& ec) {
  if (owner_.inTrailer_) return; // trailer fields are not passed on
  // The parser took the name as a token already; values it lets through with controls in them.
  if (!validFieldValue(value)) {
    ec = beast_http::error::bad_field;
    return;
  }
  Request& r = *owner_.out_;
  switch (f) {
  case field::host:
    if (!takeHost(value, owner_.hostCount_)) {
      ec = beast_http::error::bad_value;
      return;
    }
    r.host.assign(value);
    return;
  case field::content_length: owner_.sawLength_ = true; break;
  case field::transfer_encoding:
    owner_.sawTransferEncoding_ = true;
    if (!takeTransferCodings(value, owner_.lastCodingChunked_)) {
      ec = beast_http::error::bad_transfer_encoding;
      return;
    }
    break;
  case field::expect:
    if (equalsIgnoreCase(value, "100-continue")) owner_.expectContinue_ = true;
    break;
  default: break;
  }
  if (std::string_view known = knownFieldName(f); !known.empty())
    r.fields.add(known, value);
  else
    r.fields.add(CanonicalName(name).view(), value);
}

void RequestParser::Impl::on_header_impl(error_code& ec) {
  RequestParser& o = owner_;
  const Request& r = *o.out_;
  bool refused =
      (o.sawLength_ && o.sawTransferEncoding_) ||
      // A coding other than chunked last leaves the body's end unknown; on HTTP/1.0 no
      // transfer coding is defined at all.
      (o.sawTransferEncoding_ && (!chunked() || !o.lastCodingChunked_ || r.version < 11)) ||
      (r.version >= 11 && o.hostCount_ == 0);
  if (refused) {
    ec = beast_http::error::bad_transfer_encoding;
    return;
  }
  if (r.version < 11) o.expectContinue_ = false;
  auto length = content_length();
  o.hasBody_ = chunked() || (length && *length > 0);
  if (!o.hasBody_) o.expectContinue_ = false;
}

std::size_t RequestParser::Impl::on_body_impl(bsv body, error_code& ec) {
  return owner_.copyBody(body, ec);
}

std::size_t RequestParser::Impl::on_chunk_body_impl(std::uint64_t, bsv body, error_code& ec) {
  return owner_.copyBody(body, ec);
}

} // namespace routegate::http
