#pragma once
// One HTTP/2 connection's protocol state (nghttp2), driven by coroutine reads and writes on the
// stream below it. One stream at a time: the request goes out, its answer header comes back,
// then the answer body is read through the session. Memory stays bounded: receive windows of
// 64 KiB, and answer bytes are handed from the input buffer straight to the reader, so the peer
// can send no more than the reader takes.
#include "lib/client/body.hpp"
#include "lib/client/error.hpp"
#include "lib/client/request_head.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct nghttp2_session;

namespace routegate::client {

// The bytes below the session; the implementer applies the exchange's time limit and
// cancellation, and reports a stopped exchange as a failure.
class H2Transport {
public:
  virtual ~H2Transport() = default;
  virtual Task<IoResult> readSome(std::span<char> buf) = 0;
  virtual Task<error_code> write(std::span<const net::const_buffer> bufs) = 0;
};

struct H2Answer {
  int status = 0;                   // 0: no answer; the rest says why
  Fields header;                    // canonical names
  error_code ec;                    // the transport's failure, when cause is empty
  ClientErrc op = ClientErrc::read; // or write: the transport operation that failed
  Cause cause;                      // a protocol failure, a reset stream, a failing request body
  // Nothing of an answer came and the peer refused, dropped or closed the stream: sending the
  // request again on another connection is safe (if its body has not been read).
  bool unanswered = false;
};

class H2Session {
public:
  // Null when nghttp2 cannot make a session.
  static std::unique_ptr<H2Session> make();
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Opens a stream for the request and runs the connection until the final answer header has
  // come. `body` (null: none) is read as the peer's windows allow, in pieces of at most 16 KiB;
  // what is left of it goes out while the answer body is read.
  Task<H2Answer> send(H2Transport& io, std::span<const H2Field> fields, ByteSource* body);

  // Answer body bytes; 0 without a failure is the end. A reset stream, a GOAWAY or a closed
  // connection before the end is a failure.
  Task<IoResult> read(H2Transport& io, std::span<char> buf);
  // The next read() gives bytes, the end or a failure without waiting for the peer.
  bool ready() const;

  // The last stream ended cleanly, all owed to the peer is written and nothing unread waits:
  // the connection can carry another stream.
  bool idle() const;
  // Request body bytes read from the source for the current stream.
  std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
  H2Session() = default;

  struct Callbacks;
  Task<error_code> step(H2Transport& io);
  Task<error_code> flush(H2Transport& io);
  Task<error_code> writeOut(H2Transport& io, std::span<const net::const_buffer> bufs);
  Task<void> settle(H2Transport& io);
  error_code receive();
  error_code fatal(int lib);
  void consume(std::size_t n);
  void releaseBuffers();
  IoResult bodyFailure();

  nghttp2_session* s_ = nullptr;
  bool broken_ = false; // an I/O or protocol failure: the connection is finished
  bool goaway_ = false;
  bool wrote_ = false; // the last flush() wrote something
  Cause cause_;        // of broken_, or of the current stream's failure
  ClientErrc failedOp_ = ClientErrc::read;
  error_code failure_; // the transport's failure

  // The current stream.
  std::int32_t id_ = 0;
  ByteSource* body_ = nullptr;
  std::uint64_t bodyBytes_ = 0;
  bool bodyWanted_ = false; // the session waits for request body bytes
  bool bodyEnded_ = false;
  bool bodyFailed_ = false;
  std::size_t pieceOff_ = 0, pieceLen_ = 0;
  int status_ = 0;
  bool interim_ = false;    // the header block being read is a 1xx one
  bool answerSeen_ = false; // any header block of the answer came
  bool headDone_ = false;
  bool remoteEnded_ = false;
  bool closed_ = false;
  bool ended_ = false; // the reader has been given the end
  std::uint32_t closeCode_ = 0;
  std::size_t headerBytes_ = 0;
  Fields header_;
  // A chunk of answer body inside `in_`, handed to the reader before more input is processed.
  const std::uint8_t* chunk_ = nullptr;
  std::size_t chunkLen_ = 0;
  bool paused_ = false; // nghttp2 stopped at a chunk and has not been called since

  // Buffers of the current stream, dropped when the connection goes idle.
  std::unique_ptr<char[]> in_;
  std::size_t inPos_ = 0, inEnd_ = 0; // input not yet processed
  std::unique_ptr<char[]> out_;
  std::unique_ptr<char[]> piece_; // request body bytes waiting for DATA frames
};

} // namespace routegate::client
