// libFuzzer target for the client's answer parser, driven as the client drives it: interim 1xx
// answers skipped, then the body read into lent buffers (with the framing parsed ahead of a read
// now and then), and the end of the input taken as the connection's end. The status, fields,
// body and the way the answer ended must not depend on how the bytes were cut into reads: the
// input's first bytes choose the cuts (see Splits), and the result is compared with the whole
// input in one read and with one byte a read.
#include "fuzz_check.hpp"
#include "lib/client/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace routegate::fuzz {
namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

constexpr std::size_t headerLimit = 1 << 20;

enum class End { complete, toEof, badHeader, cutInHeader, badBody };

struct Answer {
  End end = End::complete;
  std::vector<int> interim;
  int status = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::string body;
  error_code failure;
  bool keepAlive = false;
  std::size_t unread = 0; // bytes left over when the input ended inside the body
  bool operator==(const Answer&) const = default;
};

struct Options {
  bool head = false;      // the answer to a HEAD request
  bool lookAhead = false; // parse the framing ahead of each read, as a relay waiting for data does
  std::size_t readBuffer = 65536;
};

void takeFields(client::ResponseParser& p, Answer& a) {
  a.fields.clear();
  for (const auto& [name, values] : p.fields())
    a.fields.emplace_back(name, values);
}

Answer readAnswer(std::string_view bytes, Splits splits, const Options& o) {
  Wire wire(bytes, splits);
  std::string pending;
  Answer a;
  std::optional<client::ResponseParser> parser;
  auto consume = [&](std::size_t n) {
    FUZZ_CHECK(n <= pending.size());
    pending.erase(0, n);
  };

  // The header, skipping interim answers.
  for (int round = 0;; ++round) {
    FUZZ_CHECK(round < 1 << 20);
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(headerLimit));
    parser->body_limit(boost::none);
    if (o.head) parser->skip(true);
    while (!parser->is_header_done()) {
      if (!pending.empty()) {
        error_code ec;
        std::size_t n = parser->feed(boost::asio::buffer(pending.data(), pending.size()), ec);
        consume(n);
        if (parser->is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          a.end = End::badHeader;
          a.failure = ec;
          return a;
        }
        if (n > 0) continue;
      }
      if (!wire.read(pending)) {
        a.end = End::cutInHeader;
        return a;
      }
    }
    int status = parser->status();
    if (status >= 100 && status < 200 && status != 101) {
      a.interim.push_back(status);
      continue;
    }
    a.status = status;
    break;
  }
  client::ResponseParser& p = *parser;
  takeFields(p, a);
  a.keepAlive = p.keep_alive();

  // The body.
  std::vector<char> buf(o.readBuffer);
  for (int round = 0; !p.is_done(); ++round) {
    FUZZ_CHECK(round < 1 << 22);
    if (o.lookAhead) {
      while (!pending.empty()) {
        p.lend(nullptr, 0);
        error_code ec;
        std::size_t n = p.feed(boost::asio::buffer(pending.data(), pending.size()), ec);
        consume(n);
        if (ec == bhttp::error::need_buffer) break;
        if (ec && ec != bhttp::error::need_more) {
          a.body.clear();
          a.end = End::badBody;
          a.failure = ec;
          return a;
        }
        if (p.is_done() || ec || n == 0) break;
      }
      if (p.is_done()) break;
    }
    if (!pending.empty()) {
      p.lend(buf.data(), buf.size());
      error_code ec;
      std::size_t n = p.feed(boost::asio::buffer(pending.data(), pending.size()), ec);
      consume(n);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t produced = buf.size() - p.room();
      FUZZ_CHECK(produced <= buf.size());
      a.body.append(buf.data(), produced);
      if (ec && ec != bhttp::error::need_more) {
        // How much of a broken body came out before the fault shows depends on the reads.
        a.body.clear();
        a.end = End::badBody;
        a.failure = ec;
        return a;
      }
      if (p.is_done()) break;
      if (produced > 0) continue;
      if (n > 0 && !ec) continue;
    }
    if (!wire.read(pending)) {
      a.unread = pending.size();
      error_code ec;
      p.put_eof(ec);
      if (ec) {
        a.end = End::badBody;
        a.failure = ec;
        return a;
      }
      a.end = End::toEof;
      break;
    }
  }
  // Trailer fields join the fields at the end of a chunked body.
  takeFields(p, a);
  // The relay copies some of these on to the browser: nothing in them may end a line.
  for (const auto& [name, values] : a.fields) {
    FUZZ_CHECK(isToken(name));
    for (const auto& v : values)
      for (char c : v)
        FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  }
  // Statuses 1xx (only 101 gets here), 204 and 304 never have a body, whatever the fields say.
  bool bodyless = o.head || a.status / 100 == 1 || a.status == 204 || a.status == 304;
  if (p.is_done() && !bodyless) {
    // GCC 12 warns that the empty boost::optional Beast returns may be read uninitialized; an
    // empty one is never read (-Wmaybe-uninitialized, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (auto length = p.content_length()) FUZZ_CHECK(*length == a.body.size());
#pragma GCC diagnostic pop
  }
  if (o.head) FUZZ_CHECK(a.body.empty());
  // Any three digits are taken as the status, even below 100: the relay deals with those.
  FUZZ_CHECK(a.status >= 0 && a.status <= 999);
  return a;
}

// The same outcome, whatever the reads, but for one leeway: a head refused read at once may be
// refused in pieces for another reason (the first malformed byte, not the parser's view of the
// whole line).
bool sameOutcome(Answer atOnce, Answer other) {
  if (atOnce.end == End::badHeader && other.end == End::badHeader) other.failure = atOnce.failure;
  atOnce.unread = other.unread = 0;
  return other == atOnce;
}

} // namespace
} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  Bytes in(data, size);
  Splits splits(in);
  std::uint8_t flags = in.byte();
  Options split;
  split.head = flags & 1;
  split.lookAhead = flags & 2;
  split.readBuffer = 1 + (flags >> 2);
  std::string_view message = in.rest();

  const std::uint8_t one[] = {1, 0};
  Bytes oneIn(one, sizeof one);
  Splits byByte(oneIn);
  Bytes noneIn(nullptr, 0);
  Splits whole(noneIn);

  Options atOnceOptions;
  atOnceOptions.head = split.head;
  auto atOnce = readAnswer(message, whole, atOnceOptions);
  FUZZ_CHECK(sameOutcome(atOnce, readAnswer(message, splits, split)));
  Options byteOptions = atOnceOptions;
  byteOptions.lookAhead = !split.lookAhead;
  byteOptions.readBuffer = 3;
  FUZZ_CHECK(sameOutcome(atOnce, readAnswer(message, byByte, byteOptions)));
  return 0;
}
