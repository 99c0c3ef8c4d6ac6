/*
 * Decodes a gzip answer body on demand: a read inflates just enough to return some bytes,
 * refilling a 16 KiB input buffer from the wrapped body when it runs dry. zlib's state carries
 * unconsumed input from one read to the next. The first error or the end is final, and later reads
 * repeat it without touching the wrapped body. answerOf() decides whether a body gets this decoder
 * at all.
 */
#include "lib/client/gzip_body.hpp"

#include "lib/base/ascii.hpp"

#include <boost/system/errc.hpp>

#include <zlib.h>

namespace routegate::client {

namespace {

constexpr std::size_t kInputSize = 16 * 1024;

error_code corrupt() {
  return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

class GzipBody final : public ResponseBody {
public:
  explicit GzipBody(std::unique_ptr<ResponseBody> inner)
      : inner_(std::move(inner)),
        input_(std::make_unique_for_overwrite<unsigned char[]>(kInputSize)) {
    // 16 + 15 window bits make zlib accept the gzip wrapper alone, not zlib or raw deflate data.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&z_);
  }

  Task<IoResult> read(std::span<char> buf) override {
    if (!ok_) co_return IoResult{corrupt(), 0};
    // An empty buffer must not reach inflate(), which could then make no progress and would keep
    // the loop spinning.
    if (ended_ || buf.empty()) co_return IoResult{failure_, 0};
    for (;;) {
      if (z_.avail_in == 0) {
        IoResult r = co_await inner_->read(
            std::span<char>(reinterpret_cast<char*>(input_.get()), kInputSize));
        if (r.ec) co_return fail(r.ec);
        if (r.bytes == 0) {
          if (betweenMembers_) {
            ended_ = true;
            co_return IoResult{};
          }
          co_return fail(corrupt()); // truncated
        }
        z_.next_in = input_.get();
        z_.avail_in = static_cast<uInt>(r.bytes);
        betweenMembers_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // The reset keeps unread input, so a member that starts in the same buffer is decoded
        // next; only a member ending exactly at the buffer's end makes the end of input legal.
        inflateReset(&z_);
        betweenMembers_ = z_.avail_in == 0;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return fail(corrupt());
      }
      // Zero bytes would mean the end to the caller, so input that gave no output, such as a bare
      // gzip header, leads round the loop again.
      if (produced > 0) co_return IoResult{{}, produced};
    }
  }

  // Whether inflating the bytes at hand yields output is not known before trying.
  bool ready() override { return ended_ || !ok_; }
  void close() override { inner_->close(); }

private:
  IoResult fail(error_code ec) {
    ended_ = true;
    failure_ = ec;
    inner_->close();
    return IoResult{ec, 0};
  }

  std::unique_ptr<ResponseBody> inner_;
  std::unique_ptr<unsigned char[]> input_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool betweenMembers_ = true; // an empty body reads as empty
  error_code failure_;
};

} // namespace

std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> inner) {
  return std::make_unique<GzipBody>(std::move(inner));
}

Response answerOf(int status, Fields fields, std::unique_ptr<ResponseBody> body,
                  bool askedForGzip) {
  if (askedForGzip && equalsIgnoreCase(fields.get("Content-Encoding"), "gzip")) {
    fields.erase("Content-Encoding");
    // The length counts compressed bytes, which the caller no longer sees.
    fields.erase("Content-Length");
    body = makeGzipBody(std::move(body));
  }
  return Response(status, std::move(fields), std::move(body));
}

} // namespace routegate::client
