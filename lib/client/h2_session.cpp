/*
 * Drives one HTTP/2 stream at a time, with nghttp2 doing the framing and no task of its own: the
 * connection moves only while send() or read() is awaited. Both loop over step(), while nghttp2's
 * callbacks record progress in the session's flags. send() returns once the final header is in,
 * and read() then hands out body bytes straight from the input buffer. The next send() resets the
 * stream's state, so the previous body must be finished first. A broken session takes no more
 * requests.
 */
#include "lib/client/h2_session.hpp"

#include "lib/client/answer_limits.hpp"

#include <boost/system/errc.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace routegate::client {

namespace {

namespace errc = boost::system::errc;

constexpr std::uint32_t kWindow = 64 * 1024 - 1; // stream and connection receive windows
constexpr std::size_t kReadChunk = 16 * 1024;    // transport reads
constexpr std::size_t kWriteBatch = 32 * 1024;   // frames gathered into one write
constexpr std::size_t kBodyPiece = 16 * 1024;    // request body reads
constexpr std::size_t kFieldOverhead = 32;       // per field, as HTTP/2 counts header list size

error_code protocolError() { return errc::make_error_code(errc::protocol_error); }

// Returns 0 for anything but three digits: "204" goes 2, 20, 204, while "20x" gives 0, which the
// rest of the session reads as no status yet.
int parseStatus(std::string_view v) {
  if (v.size() != 3) return 0;
  int s = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    s = s * 10 + (c - '0');
  }
  return s;
}

} // namespace

// nghttp2 calls back into the session that `user` points to.
struct H2Session::Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == s.id_ && !s.headDone_) {
      s.answerSeen_ = true;
      s.interim_ = false;
    }
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.id_ || s.headDone_)
      return 0; // trailers are not kept
    // Counted before the field is stored, so an oversized block is not collected; ":status" with
    // "200" counts 7 + 3 + 32 = 42.
    s.headerBytes_ += namelen + valuelen + kFieldOverhead;
    if (s.headerBytes_ > kAnswerHeaderLimit) {
      if (!s.cause_) s.cause_ = Cause(ClientErrc::h2HeaderTooLarge);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets the stream
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s.status_ = parseStatus(v);
      s.interim_ = s.status_ >= 100 && s.status_ < 200;
    } else if (!n.empty() && n.front() != ':' && !s.interim_) {
      s.header_.add(CanonicalName(n).view(), v);
    }
    return 0;
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    // GOAWAY travels on stream 0, so it has to be noted before the filter on the stream's id.
    if (frame->hd.type == NGHTTP2_GOAWAY) s.goaway_ = true;
    if (frame->hd.stream_id != s.id_ || s.id_ == 0) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s.headDone_) {
      if (s.interim_) { // an interim answer: the final one follows
        // With a 100 followed by a 200, clearing the status here keeps send() waiting, and the
        // header limit starts afresh for the 200.
        s.status_ = 0;
        s.interim_ = false;
        s.headerBytes_ = 0;
      } else if (s.status_ != 0) {
        s.headDone_ = true;
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s.remoteEnded_ = true;
    return 0;
  }

  // Answer bytes stay in the input buffer: processing pauses until the reader has taken them.
  static int dataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream,
                       const std::uint8_t* data, std::size_t len, void* user) {
    H2Session& s = self(user);
    if (len == 0) return 0;
    if (stream != s.id_ || !s.headDone_) { // nothing to hand to a reader
      // Automatic window updates are off, so dropped bytes must be credited too, or the connection
      // window would shrink for good.
      nghttp2_session_consume(session, stream, len);
      return 0;
    }
    // Points into in_, which must not be refilled or freed until read() has taken all chunkLen_
    // bytes.
    s.chunk_ = data;
    s.chunkLen_ = len;
    s.paused_ = true;
    return NGHTTP2_ERR_PAUSE;
  }

  static int streamClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    H2Session& s = self(user);
    if (stream == s.id_) {
      s.closed_ = true;
      s.closeCode_ = code;
    }
    return 0;
  }

  // Feeds DATA frames from piece_, since a callback cannot await the source. With the piece used
  // up it defers and sets bodyWanted_; step() then reads the next piece and resumes the stream. A
  // 20,000-byte body whose source fills each read comes as 16,384, 3,616 and 0 bytes, the last one
  // leading to the EOF flag.
  static ssize_t readBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    H2Session& s = self(user);
    if (stream != s.id_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s.pieceOff_ < s.pieceLen_) {
      std::size_t n = std::min(length, s.pieceLen_ - s.pieceOff_);
      std::memcpy(buf, s.piece_.get() + s.pieceOff_, n);
      s.pieceOff_ += n;
      return static_cast<ssize_t>(n);
    }
    if (s.bodyEnded_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s.bodyWanted_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static nghttp2_session_callbacks* make() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, streamClose);
    return cbs;
  }
};

std::unique_ptr<H2Session> H2Session::make() {
  // Made once; the sessions copy what they need.
  static nghttp2_session_callbacks* const callbacks = Callbacks::make();
  if (!callbacks) return nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return nullptr;
  // Window updates only for the bytes the reader has taken: the peer sends no more than that.
  nghttp2_option_set_no_auto_window_update(option, 1);
  std::unique_ptr<H2Session> s(new H2Session);
  int rv = nghttp2_session_client_new2(&s->s_, callbacks, s.get(), option);
  nghttp2_option_del(option);
  if (rv != 0) {
    s->s_ = nullptr;
    return nullptr;
  }
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kAnswerHeaderLimit)},
  }};
  if (nghttp2_submit_settings(s->s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
    return nullptr;
  return s;
}

H2Session::~H2Session() {
  if (s_) nghttp2_session_del(s_);
}

// An nghttp2 error ends the whole connection. A cause set earlier, such as an oversized header, is
// kept as the more exact one.
error_code H2Session::fatal(int lib) {
  broken_ = true;
  if (!cause_) {
    cause_ = Cause(ClientErrc::h2Library);
    cause_.setNumber(lib);
  }
  return protocolError();
}

// Credits `n` bytes to flow control; any WINDOW_UPDATE this produces waits for the next flush.
// After the stream has closed only the connection's window matters.
void H2Session::consume(std::size_t n) {
  if (closed_)
    nghttp2_session_consume_connection(s_, n);
  else
    nghttp2_session_consume(s_, id_, n);
}

// Called only for an idle session: with bytes still unread, chunk_ would dangle. send() allocates
// the buffers anew.
void H2Session::releaseBuffers() {
  in_.reset();
  out_.reset();
  piece_.reset();
  inPos_ = inEnd_ = 0;
}

// Processes the input at hand, up to the next chunk of answer body. After a pause nghttp2 is
// called once more even without input left: it finishes the frame of that chunk then.
error_code H2Session::receive() {
  while ((inPos_ < inEnd_ || paused_) && chunkLen_ == 0) {
    paused_ = false;
    auto* at = reinterpret_cast<const std::uint8_t*>(in_.get()) + inPos_;
    ssize_t rv = nghttp2_session_mem_recv(s_, at, inEnd_ - inPos_);
    if (rv < 0) return fatal(static_cast<int>(rv));
    inPos_ += static_cast<std::size_t>(rv);
    if (rv == 0 && !paused_) break;
  }
  return {};
}

// Writes what the session has to send, in batches. `wrote_` tells whether anything went.
Task<error_code> H2Session::flush(H2Transport& io) {
  wrote_ = false;
  std::size_t len = 0;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) co_return fatal(static_cast<int>(n));
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    // With 20,000 bytes gathered, a 16,393-byte frame would make 36,393, over the 32,768 limit, so
    // both go out in one gathered write and the rest waits for the next flush.
    if (len + size <= kWriteBatch) {
      std::memcpy(out_.get() + len, data, size);
      len += size;
      if (len == kWriteBatch) break;
      continue;
    }
    // Too big for the room left: out with the batch (`data` holds until the next mem_send).
    std::array<net::const_buffer, 2> bufs{net::buffer(out_.get(), len), net::buffer(data, size)};
    co_return co_await writeOut(io, bufs);
  }
  if (len == 0) co_return error_code{};
  std::array<net::const_buffer, 1> bufs{net::buffer(out_.get(), len)};
  co_return co_await writeOut(io, bufs);
}

Task<error_code> H2Session::writeOut(H2Transport& io, std::span<const net::const_buffer> bufs) {
  wrote_ = true;
  error_code ec = co_await io.write(bufs);
  if (ec) {
    broken_ = true;
    failure_ = ec;
    failedOp_ = ClientErrc::write;
  }
  co_return ec;
}

// One move of the connection: write what is owed, else read request body bytes the session
// waits for, else process or read input.
Task<error_code> H2Session::step(H2Transport& io) {
  if (broken_) co_return failure_ ? failure_ : protocolError();
  if (nghttp2_session_want_write(s_)) {
    if (error_code ec = co_await flush(io)) co_return ec;
    // Returning after a write lets the caller look at the flags again. If nghttp2 wanted to write
    // but gave nothing, for example because the body was deferred, the step goes on to make other
    // progress.
    if (wrote_) co_return error_code{};
  }
  if (bodyWanted_) {
    bodyWanted_ = false;
    if (closed_) co_return error_code{}; // the server needs no more of it
    IoResult r = co_await body_->read(std::span<char>(piece_.get(), kBodyPiece));
    if (r.ec) {
      bodyFailed_ = true;
      broken_ = true;
      failure_ = r.ec;
      if (!cause_) cause_ = Cause(ClientErrc::requestBody, r.ec);
      co_return r.ec;
    }
    pieceOff_ = 0;
    pieceLen_ = r.bytes;
    bodyBytes_ += r.bytes;
    if (r.bytes == 0) bodyEnded_ = true;
    // Needed after the last, empty read as well: readBody() has to run again to set the EOF flag.
    if (!closed_) nghttp2_session_resume_data(s_, id_);
    co_return error_code{};
  }
  if (inPos_ < inEnd_ || paused_) co_return receive();
  if (!nghttp2_session_want_read(s_)) {
    broken_ = true;
    if (!cause_) cause_ = Cause(ClientErrc::h2ConnectionOver);
    co_return protocolError();
  }
  IoResult r = co_await io.readSome(std::span<char>(in_.get(), kReadChunk));
  if (r.ec) {
    broken_ = true;
    failure_ = r.ec;
    failedOp_ = ClientErrc::read;
    co_return r.ec;
  }
  inPos_ = 0;
  inEnd_ = r.bytes;
  co_return receive();
}

// Submits the request and steps until the final header, the end of the stream or a failure, which
// leaves the status at 0. `body` is kept as a plain pointer and may still be read during later
// read() calls, because the final header can arrive before the request body is out; it must live
// as long as the stream.
Task<H2Answer> H2Session::send(H2Transport& io, std::span<const H2Field> fields, ByteSource* body) {
  H2Answer a;
  if (broken_ || goaway_ || !nghttp2_session_check_request_allowed(s_)) {
    a.cause = Cause(ClientErrc::h2NoMoreStreams);
    a.unanswered = true;
    co_return a;
  }
  // failure_ and failedOp_ need no reset: they are set only together with broken_, which has just
  // been ruled out.
  body_ = body;
  bodyBytes_ = 0;
  bodyWanted_ = bodyEnded_ = bodyFailed_ = false;
  pieceOff_ = pieceLen_ = 0;
  status_ = 0;
  interim_ = answerSeen_ = headDone_ = remoteEnded_ = closed_ = ended_ = false;
  closeCode_ = 0;
  headerBytes_ = 0;
  header_.clear();
  chunk_ = nullptr;
  chunkLen_ = 0;
  paused_ = false;
  cause_ = {};
  in_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  inPos_ = inEnd_ = 0;
  out_ = std::make_unique_for_overwrite<char[]>(kWriteBatch);
  if (body) piece_ = std::make_unique_for_overwrite<char[]>(kBodyPiece);

  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& f : fields)
    nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                            f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readBody;
  std::int32_t id = nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(),
                                           body ? &provider : nullptr, nullptr);
  if (id < 0) {
    a.cause = Cause(ClientErrc::h2Library);
    a.cause.setNumber(id);
    a.unanswered = true;
    co_return a;
  }
  id_ = id;

  for (;;) {
    // Checked before the end of the stream, since a 204 can set headDone_ and remoteEnded_ from
    // the same frame.
    if (headDone_) {
      a.status = status_;
      a.header = std::move(header_);
      co_return a;
    }
    if (closed_ || remoteEnded_) {
      // A stream the server has ended but that is still open on this side leaves the request
      // unfinished, so the session cannot serve another.
      broken_ = broken_ || !closed_;
      if (cause_) {
        a.cause = cause_;
      } else if (!closed_ || closeCode_ == NGHTTP2_NO_ERROR) {
        a.cause = Cause(ClientErrc::h2NoFinalAnswer);
      } else if (closeCode_ == NGHTTP2_REFUSED_STREAM) {
        a.cause = Cause(ClientErrc::h2Refused);
      } else {
        a.cause = Cause(ClientErrc::h2Reset);
        a.cause.setNumber(static_cast<int>(closeCode_));
      }
      // REFUSED_STREAM means that the server did not process the request; a close once GOAWAY has
      // arrived is counted the same way.
      a.unanswered = !answerSeen_ && closed_ && (closeCode_ == NGHTTP2_REFUSED_STREAM || goaway_);
      co_return a;
    }
    if (error_code ec = co_await step(io)) {
      a.cause = cause_;
      a.ec = ec;
      a.op = failedOp_;
      // The connection failed under the stream, not the stream itself.
      a.unanswered = !answerSeen_ && !bodyFailed_;
      co_return a;
    }
  }
}

// Makes the failure permanent: an earlier transport error is kept, and otherwise a stream closed
// with an error code reads as connection_reset.
IoResult H2Session::bodyFailure() {
  broken_ = true;
  if (!failure_)
    failure_ = closed_ && closeCode_ != NGHTTP2_NO_ERROR
                   ? errc::make_error_code(errc::connection_reset)
                   : protocolError();
  return IoResult{failure_, 0};
}

// Tidies up after the body's end: takes in leftover frames and writes what is owed, such as window
// updates, so that idle() can hold. Errors are not returned, as the body is already complete.
Task<void> H2Session::settle(H2Transport& io) {
  bool ok = !receive();
  while (ok && !broken_ && nghttp2_session_want_write(s_)) {
    error_code ec = co_await flush(io);
    ok = !ec && wrote_;
  }
  if (idle()) releaseBuffers();
}

Task<IoResult> H2Session::read(H2Transport& io, std::span<char> buf) {
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    // Bytes at hand come before any end or failure: a 16,000-byte chunk and a 10,000-byte buffer
    // give 10,000, then 6,000 without I/O.
    if (chunkLen_ > 0) {
      std::size_t n = std::min(buf.size(), chunkLen_);
      std::memcpy(buf.data(), chunk_, n);
      chunk_ += n;
      chunkLen_ -= n;
      consume(n);
      co_return IoResult{{}, n};
    }
    if (ended_) co_return IoResult{};
    // The answer is whole if the stream closed without error, or if the server ended it while the
    // request is still under way on a working connection.
    if (remoteEnded_ && (closed_ ? closeCode_ == NGHTTP2_NO_ERROR : !broken_)) {
      ended_ = true;
      co_await settle(io);
      co_return IoResult{};
    }
    if (closed_ || broken_) co_return bodyFailure();
    if (co_await step(io)) co_return bodyFailure();
  }
}

// True when read() needs no further input from the transport; at the end of the body settle() may
// still write.
bool H2Session::ready() const {
  return chunkLen_ > 0 || ended_ || broken_ || closed_ || remoteEnded_;
}

// True when another request may follow on this connection: the last stream closed without error,
// no input is left over, nothing is owed to the server and nghttp2 still accepts requests.
bool H2Session::idle() const {
  return !broken_ && !goaway_ && closed_ && remoteEnded_ && closeCode_ == NGHTTP2_NO_ERROR &&
         chunkLen_ == 0 && inPos_ == inEnd_ && !paused_ && !nghttp2_session_want_write(s_) &&
         nghttp2_session_want_read(s_) && nghttp2_session_check_request_allowed(s_);
}

} // namespace routegate::client
