// libFuzzer target for the request parser, driven as a connection drives it: unconsumed bytes are
// kept and presented again with the next read appended, and pipelined requests follow each other
// on the same bytes. What comes out (each request's line, fields and body, or the rejection) must
// not depend on how the bytes were cut into reads: the input's first bytes choose the cuts (see
// Splits), and the result is compared with the whole input in one read and with one byte a read.
#include "fuzz_check.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/chunked_feed.hpp"
#include "lib/http/request_parser.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace routegate::fuzz {
namespace {

using http::ParseStatus;

enum class End { complete, bad, tooLarge, cutInHeader, cutInBody, badBody };

struct Parsed {
  End end = End::complete;
  std::string method, target, path, rawPath, rawQuery, host;
  int version = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  bool keepAlive = false, expectsContinue = false, hasBody = false;
  std::optional<std::uint64_t> remaining;
  std::string body;
  std::size_t unread = 0; // bytes left over when the input ended inside the body
  bool operator==(const Parsed&) const = default;
};

// True when the bytes hold an empty line: a head that has ended, valid or not.
bool holdsEmptyLine(std::string_view s) {
  return s.find("\n\n") != std::string_view::npos || s.find("\n\r\n") != std::string_view::npos;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// transfer-coding *( OWS "," OWS transfer-coding ), where a coding is a token with parameters
// of token or quoted-string values; empty list elements are allowed.
bool transferCodingList(std::string_view v, std::string_view& last) {
  std::size_t i = 0;
  auto ows = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      ++i;
  };
  auto token = [&](std::string_view* out) {
    std::size_t b = i;
    while (i < v.size() && isTokenChar(v[i]))
      ++i;
    if (out) *out = v.substr(b, i - b);
    return i > b;
  };
  auto quoted = [&] {
    if (i >= v.size() || v[i] != '"') return false;
    for (++i; i < v.size(); ++i) {
      if (v[i] == '"') return ++i, true;
      if (v[i] == '\\') ++i;
    }
    return false;
  };
  last = {};
  for (;;) {
    ows();
    if (i < v.size() && v[i] != ',') {
      if (!token(&last)) return false;
      for (;;) {
        std::size_t save = i;
        ows();
        if (i >= v.size() || v[i] != ';') {
          i = save;
          break;
        }
        ++i;
        ows();
        if (!token(nullptr)) return false;
        ows();
        if (i >= v.size() || v[i] != '=') return false;
        ++i;
        ows();
        if (!token(nullptr) && !quoted()) return false;
      }
      ows();
    }
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

// uri-host [ ":" port ], loosely: the bytes a reg-name, an IP literal and a port may hold.
bool plausibleHost(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// What a request that the parser accepted must look like, however it was read.
bool canonical(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = i == 0 || name[i - 1] == '-';
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// Nothing a handler or the relay copies on may end a line or a field.
bool plainValue(std::string_view v) {
  if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t'))
    return false;
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

void checkAccepted(const Parsed& p) {
  FUZZ_CHECK(!p.method.empty());
  for (char c : p.method)
    FUZZ_CHECK(isTokenChar(c));
  for (unsigned char c : p.target)
    FUZZ_CHECK(c > 0x20 && c != 0x7f);
  FUZZ_CHECK(p.version == 10 || p.version == 11);
  FUZZ_CHECK(plausibleHost(p.host));
  bool length = false, coding = false;
  for (const auto& [name, values] : p.fields) {
    FUZZ_CHECK(name != "Host");
    FUZZ_CHECK(!name.empty());
    for (char c : name)
      FUZZ_CHECK(isTokenChar(c));
    FUZZ_CHECK(canonical(name));
    for (const auto& v : values)
      FUZZ_CHECK(plainValue(v));
    if (name == "Content-Length") {
      // One length only, however often it is repeated ("3, 3", "03" too): a body has one end.
      length = true;
      std::string_view first;
      for (std::string_view v : values) {
        for (;;) {
          auto comma = v.find(',');
          std::string_view n = trimSpaceTab(v.substr(0, comma));
          FUZZ_CHECK(!n.empty());
          for (char c : n)
            FUZZ_CHECK(c >= '0' && c <= '9');
          while (n.size() > 1 && n.front() == '0')
            n.remove_prefix(1);
          if (first.empty()) first = n;
          FUZZ_CHECK(n == first);
          if (comma == std::string_view::npos) break;
          v.remove_prefix(comma + 1);
        }
      }
    }
    if (name != "Transfer-Encoding") continue;
    coding = true;
    FUZZ_CHECK(p.version == 11);
    std::string joined;
    for (const auto& v : values)
      joined.append(joined.empty() ? "" : ",").append(v);
    std::string_view last;
    FUZZ_CHECK(transferCodingList(joined, last));
    FUZZ_CHECK(equalsIgnoreCase(last, "chunked"));
  }
  FUZZ_CHECK(!(length && coding));
}

std::vector<Parsed> parseAll(std::string_view bytes, Splits splits, std::size_t bodyBuffer) {
  Wire wire(bytes, splits);
  std::vector<Parsed> out;
  std::string pending;
  std::vector<char> sink(bodyBuffer);
  http::RequestParser parser;
  for (int n = 0; n < 16; ++n) {
    if (pending.empty() && !wire.read(pending)) break; // the connection ends between requests
    http::Request r;
    parser.start(r);
    Parsed p;
    ParseStatus st = ParseStatus::needMore;
    for (;;) {
      if (!pending.empty()) {
        std::size_t used = 0;
        st = parser.parseHeader(pending, used);
        FUZZ_CHECK(used <= pending.size());
        pending.erase(0, used);
        if (st != ParseStatus::needMore) break;
        // Only a head that is still a valid prefix waits for more.
        FUZZ_CHECK(!holdsEmptyLine(pending));
      }
      if (!wire.read(pending)) break;
    }
    if (st != ParseStatus::headerDone && st != ParseStatus::done) {
      FUZZ_CHECK(st == ParseStatus::needMore || st == ParseStatus::bad ||
                 st == ParseStatus::tooLarge);
      p.end = st == ParseStatus::bad        ? End::bad
              : st == ParseStatus::tooLarge ? End::tooLarge
                                            : End::cutInHeader;
      out.push_back(std::move(p));
      break;
    }
    p.method = r.method;
    p.target = r.target;
    p.path = r.url.path;
    p.rawPath = r.url.rawPath;
    p.rawQuery = r.url.rawQuery;
    p.host = r.host;
    p.version = r.version;
    for (const auto& [name, values] : r.fields)
      p.fields.emplace_back(name, values);
    p.keepAlive = parser.keepAlive();
    p.expectsContinue = parser.expectsContinue();
    p.hasBody = parser.hasBody();
    p.remaining = parser.remainingLength();
    FUZZ_CHECK((st == ParseStatus::done) == parser.done());
    if (!p.hasBody) FUZZ_CHECK(parser.done());
    checkAccepted(p);

    // The body, read the way the connection's body reader reads it.
    bool cut = false, broken = false;
    while (!parser.done()) {
      if (!pending.empty()) {
        std::size_t used = 0, produced = 0;
        st = parser.parseBody(pending, sink, used, produced);
        FUZZ_CHECK(used <= pending.size());
        FUZZ_CHECK(produced <= sink.size());
        pending.erase(0, used);
        if (st == ParseStatus::bad) {
          broken = true;
          break;
        }
        p.body.append(sink.data(), produced);
        if (parser.done()) break;
        if (produced > 0) continue;
      }
      if (!wire.read(pending)) {
        cut = true;
        p.unread = pending.size();
        break;
      }
    }
    if (p.remaining && parser.done()) FUZZ_CHECK(*p.remaining == p.body.size());
    p.end = broken ? End::badBody : cut ? End::cutInBody : End::complete;
    // How much of a broken body came out before the fault shows depends on the reads.
    if (broken) p.body.clear();
    out.push_back(std::move(p));
    if (broken || cut) break;
  }
  return out;
}

// The same outcome, whatever the reads: how much of a stream was left unread when it ended
// depends on them, nothing else does.
bool sameOutcome(std::vector<Parsed> atOnce, std::vector<Parsed> other) {
  for (auto& p : atOnce)
    p.unread = 0;
  for (auto& p : other)
    p.unread = 0;
  return other == atOnce;
}

} // namespace
} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  Bytes in(data, size);
  Splits splits(in);
  std::size_t bodyBuffer = 1 + in.byte() % 64;
  std::string_view message = in.rest();

  // Reads of one byte each, through a count of one and a size byte of zero.
  const std::uint8_t one[] = {1, 0};
  Bytes oneIn(one, sizeof one);
  Splits byByte(oneIn);
  Bytes noneIn(nullptr, 0);
  Splits whole(noneIn);

  auto atOnce = parseAll(message, whole, 65536);
  FUZZ_CHECK(sameOutcome(atOnce, parseAll(message, splits, bodyBuffer)));
  FUZZ_CHECK(sameOutcome(atOnce, parseAll(message, byByte, 7)));
  return 0;
}
