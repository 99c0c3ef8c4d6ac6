// The client over HTTP/2: a TLS server that picks "h2" by ALPN and speaks HTTP/2 through
// nghttp2's server side, scripted per stream.
#include "lib/client/client.hpp"
#include "lib/client/pool.hpp"

#include "tests/support/fake_engine.hpp"
#include "tests/support/test_cert.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace routegate::client {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// An HTTP/2 server over TLS on 127.0.0.1 with the test certificate, one thread per connection.
// Records every request (pseudo-header fields included, in order) and answers each stream as
// the script says. With Alpn::Http11 it picks "http/1.1" instead and answers HTTP/1.1.
class H2Server {
public:
  enum class Alpn { H2, Http11 };
  enum class Act {
    Answer,
    Stall,            // never answers
    StallAfterHeader, // sends the header block, then nothing
    ResetMidBody,     // resets the stream after `resetAfter` body bytes
    Refuse,           // GOAWAY that leaves this stream unprocessed, then closes
    Close,            // closes the connection without a word
    AnswerThenGoaway, // answers, says GOAWAY and closes once the answer is out
  };
  struct Request {
    Pairs fields;
    std::string body;
    int connection = 0; // 1-based
    std::int32_t stream = 0;

    // Names are compared exactly. HTTP/2 sends field names in lower case, so over h2 a lookup must
    // be lower case too, such as "user-agent".
    std::vector<std::string> all(std::string_view name) const {
      std::vector<std::string> out;
      for (const auto& [k, v] : fields)
        if (k == name) out.push_back(v);
      return out;
    }
    // Gives the first value, or "" when the field is absent, so a missing field and an empty one
    // look alike here; use all() to tell them apart.
    std::string field(std::string_view name) const {
      auto v = all(name);
      return v.empty() ? "" : v.front();
    }
  };
  // What a script returns for one stream. `resetAfter` matters only with ResetMidBody and has to
  // be below body.size(), or the body would end normally before the reset is reached.
  struct Reply {
    int status = 200;
    Pairs fields = {};
    std::string body = {};
    Act act = Act::Answer;
    std::size_t resetAfter = 0;
    bool earlyHints = false; // a 103 with a "link" field first
  };
  // `index` is the 0-based number of the stream on its connection.
  using Script = std::function<Reply(const Request&, int index)>;

  // Without a certificate it returns before binding or starting the accept thread, which is why
  // tests check ok() first. Port 0 lets the kernel choose a free port, read back once the socket
  // is bound.
  explicit H2Server(Script script, Alpn alpn = Alpn::H2) : script_(std::move(script)), alpn_(alpn) {
    const test::TestCert& cert = test::testCert();
    ok_ = cert.ok;
    if (!ok_) return;
    ctx_.use_certificate_chain_file((cert.dir / "cert.pem").string());
    ctx_.use_private_key_file((cert.dir / "key.pem").string(), net::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), &H2Server::selectProtocol, this);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The accept thread sits in a blocking accept, so a throwaway connection
  // wakes it after stop_ is set. Once it has been joined no more workers can appear. Shutting down
  // the open sockets then unblocks workers waiting in a read. The lock is released before the
  // workers are joined, because each of them takes mutex_ on its way out.
  ~H2Server() {
    if (!thread_.joinable()) return;
    stop_ = true;
    net::io_context ioc;
    tcp::socket poke(ioc);
    error_code ec;
    poke.connect({net::ip::make_address("127.0.0.1"), static_cast<net::ip::port_type>(port_)}, ec);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_)
      t.join();
  }

  bool ok() const { return ok_; }
  std::string url(const std::string& path = "/route") const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::size_t bodyBytesSent() const { return bodyBytesSent_; }
  // Returns a copy made under the lock, as worker threads may still be appending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  using Stream = net::ssl::stream<tcp::socket>;

  struct StreamState {
    Request req;
    Reply reply;
    std::size_t off = 0;
  };

  // One connection's HTTP/2 state, for nghttp2's callbacks.
  struct Conn {
    H2Server* server = nullptr;
    nghttp2_session* s = nullptr;
    int number = 0;
    int streams = 0;
    // Keyed by stream id. answer() gives nghttp2 a pointer to an element, and std::map keeps
    // elements in place while other streams are added or erased; a container that moves its
    // elements would leave that pointer dangling.
    std::map<std::int32_t, StreamState> open;
    // Streams whose request has fully arrived, collected by the frame callback and answered by
    // speakH2 after nghttp2 has returned from parsing.
    std::vector<std::int32_t> complete;
    bool closeNow = false, closeWhenDone = false;
  };

  // ALPN lists are length-prefixed strings, so "h2" is the three bytes 2, 'h', '2'. This server
  // offers one protocol, and the client's list must contain it. Without a match NOACK lets the
  // handshake go on with no protocol chosen.
  static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen,
                            const unsigned char* in, unsigned int inlen, void* arg) {
    static const unsigned char h2[] = {2, 'h', '2'};
    static const unsigned char h11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    bool wantH2 = static_cast<H2Server*>(arg)->alpn_ == Alpn::H2;
    if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, wantH2 ? h2 : h11,
                              wantH2 ? sizeof h2 : sizeof h11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    for (int number = 1; !stop_; ++number) {
      auto s = std::make_unique<Stream>(ioc_, ctx_);
      error_code ec;
      acceptor_.accept(s->next_layer(), ec);
      // The destructor's wake-up connection ends here: accept succeeds, but stop_ is already set,
      // so it is neither counted nor given a worker.
      if (ec || stop_) return;
      ++connections_;
      // Held to the end of the iteration, so the descriptor and its worker are added together. A
      // worker that finishes at once has to wait for this lock before it can remove its
      // descriptor.
      std::lock_guard lock(mutex_);
      open_.push_back(s->next_layer().native_handle());
      workers_.emplace_back([this, number, s = std::move(s)] {
        error_code hec;
        s->handshake(net::ssl::stream_base::server, hec);
        if (!hec) {
          if (alpn_ == Alpn::H2)
            speakH2(*s, number);
          else
            speakHttp11(*s, number);
        }
        // The descriptor leaves open_ and is closed under one lock. Otherwise the destructor could
        // call shutdown on a number that the system had already given to another socket.
        std::lock_guard lock(mutex_);
        std::erase(open_, s->next_layer().native_handle());
        s->next_layer().close(hec);
      });
    }
  }

  void record(const Request& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }

  // Handles requests without a body, since only the head is consumed. read_until may buffer bytes
  // past the blank line; n counts up to and including it, so consume(n) leaves the start of a
  // following request in place. The loop keeps the connection alive until the client closes it.
  void speakHttp11(Stream& s, int number) {
    net::streambuf buf;
    error_code ec;
    for (;;) {
      std::size_t n = net::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(static_cast<const char*>(buf.data().data()), n);
      buf.consume(n);
      record(Request{{{"request-line", head.substr(0, head.find("\r\n"))}}, {}, number, 0});
      net::write(
          s, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nh1-tls")),
          ec);
      if (ec) return;
    }
  }

  // nghttp2 calls this whenever it can send body bytes, with `length` already limited by the frame
  // size and the flow-control windows. With resetAfter 20000 and calls offering 16384 bytes, it
  // hands out 16384, then 3616, and the third call finds off at 20000 and resets the stream. The
  // end flag goes with the last real byte; an empty body sets it on the first call with n = 0.
  static ssize_t answerBody(nghttp2_session* session, std::int32_t stream, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* user) {
    auto& st = *static_cast<StreamState*>(source->ptr);
    auto& c = *static_cast<Conn*>(user);
    std::size_t end = st.reply.body.size();
    if (st.reply.act == Act::ResetMidBody) {
      if (st.off >= st.reply.resetAfter) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      end = st.reply.resetAfter;
    }
    std::size_t n = std::min(length, end - st.off);
    std::memcpy(buf, st.reply.body.data() + st.off, n);
    st.off += n;
    // Counts bytes as nghttp2 takes them for framing, slightly ahead of the socket write. The
    // flow-control test relies on this total stopping when the client's window is full.
    c.server->bodyBytesSent_ += n;
    if (st.off == st.reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void answer(Conn& c, std::int32_t id) {
    auto it = c.open.find(id);
    // The stream may have closed between its last frame and this call, for example when the client
    // reset it within the same batch of input.
    if (it == c.open.end()) return;
    StreamState& st = it->second;
    // Recorded before the script decides, so requests that are refused, stalled or cut off still
    // appear in requests().
    record(st.req);
    st.reply = script_(st.req, c.streams++);
    const Reply& r = st.reply;
    std::string status = std::to_string(r.status);
    std::vector<nghttp2_nv> nv;
    // Stores bare pointers into k and v, so callers must pass strings that live until the submit
    // calls below; a temporary would dangle. With no flags set, nghttp2 copies names and values on
    // submission, so nothing has to outlive this function.
    auto add = [&](const std::string& k, const std::string& v) {
      nv.push_back({(std::uint8_t*)k.data(), (std::uint8_t*)v.data(), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    add(kStatus, status);
    for (const auto& [k, v] : r.fields)
      add(k, v);
    if (r.earlyHints) {
      static const std::string k103 = "103", kLink = "link", kTarget = "</style.css>";
      std::vector<nghttp2_nv> hints;
      // add() writes to nv, so the final fields are parked in `hints` while the 103 block is built
      // and sent, then swapped back. The interim block carries no END_STREAM, which leaves the
      // stream open for the real answer.
      std::swap(hints, nv);
      add(kStatus, k103);
      add(kLink, kTarget);
      nghttp2_submit_headers(c.s, NGHTTP2_FLAG_NONE, id, nullptr, nv.data(), nv.size(), nullptr);
      std::swap(hints, nv);
    }
    nghttp2_data_provider body{};
    body.source.ptr = &st;
    body.read_callback = answerBody;
    switch (r.act) {
    case Act::Answer:
    case Act::ResetMidBody: nghttp2_submit_response(c.s, id, nv.data(), nv.size(), &body); break;
    case Act::AnswerThenGoaway:
      nghttp2_submit_response(c.s, id, nv.data(), nv.size(), &body);
      // The last-stream id is this stream's own, which tells the client that it was processed and
      // that only later streams need another connection.
      nghttp2_submit_goaway(c.s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      c.closeWhenDone = true;
      break;
    case Act::StallAfterHeader:
      // Sent without END_STREAM and without a data provider, so the client sees a complete header
      // and then waits for a body that does not come.
      nghttp2_submit_headers(c.s, NGHTTP2_FLAG_NONE, id, nullptr, nv.data(), nv.size(), nullptr);
      break;
    case Act::Refuse:
      // Client streams have odd ids that go up by two, so id - 2 names the one before. Refusing
      // stream 3 announces 1 as the last processed, which tells the client that 3 can be sent
      // again.
      nghttp2_submit_goaway(c.s, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
      c.closeWhenDone = true;
      break;
    case Act::Close: c.closeNow = true; break;
    case Act::Stall: break;
    }
  }

  // Runs one connection on its own thread with blocking I/O: write out all that nghttp2 has
  // queued, stop if asked to, read once, feed the bytes in, then answer the requests they
  // completed. Writing comes first so that the SETTINGS frame, and later each answer, goes out
  // before the thread blocks in a read.
  void speakH2(Stream& s, int number) {
    Conn c;
    c.server = this;
    c.number = number;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          auto& c = *static_cast<Conn*>(user);
          // Only a request's opening header block creates an entry. Trailers also arrive as
          // HEADERS, but with another category, and their fields are added to the existing entry.
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& st = c.open[f->hd.stream_id];
            st.req.connection = c.number;
            st.req.stream = f->hd.stream_id;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
           const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          auto& c = *static_cast<Conn*>(user);
          if (auto it = c.open.find(f->hd.stream_id); it != c.open.end())
            it->second.req.fields.emplace_back(std::string((const char*)name, namelen),
                                               std::string((const char*)value, valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                std::size_t len, void* user) {
          auto& c = *static_cast<Conn*>(user);
          if (auto it = c.open.find(id); it != c.open.end())
            it->second.req.body.append((const char*)data, len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          auto& c = *static_cast<Conn*>(user);
          // A request without a body ends on its HEADERS frame, one with a body on its last DATA
          // frame or on trailers, so both frame types are checked for END_STREAM.
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && c.open.count(f->hd.stream_id))
            c.complete.push_back(f->hd.stream_id);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          // Destroys the StreamState that the body callback points at, so nothing may use that
          // reference once the stream is closed.
          static_cast<Conn*>(user)->open.erase(id);
          return 0;
        });
    // The session copies the callback table, which can therefore be freed straight away. It keeps
    // the address of `c`, so `c` has to outlive the session; both end in this function.
    nghttp2_session_server_new(&c.s, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c.s, NGHTTP2_FLAG_NONE, settings, 1);

    std::vector<char> in(16384);
    error_code ec;
    for (;;) {
      while (nghttp2_session_want_write(c.s)) {
        const std::uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(c.s, &data);
        // Zero means nothing can be sent now, for instance because the client's window is full.
        // The read below then waits for the WINDOW_UPDATE that lets the body continue.
        if (n <= 0) break;
        net::write(s, net::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec) break;
      }
      if (ec || c.closeNow) break;
      // Checked only after the writes, so an answer and its GOAWAY are flushed and all streams are
      // closed before the connection goes.
      if (c.closeWhenDone && c.open.empty() && !nghttp2_session_want_write(c.s)) break;
      if (!nghttp2_session_want_read(c.s) && !nghttp2_session_want_write(c.s)) break;
      std::size_t n = s.read_some(net::buffer(in), ec);
      if (ec) break;
      if (nghttp2_session_mem_recv(c.s, (const std::uint8_t*)in.data(), n) < 0) break;
      auto done = std::move(c.complete);
      // A moved-from vector has unspecified contents, so it is cleared before the callbacks fill
      // it again.
      c.complete.clear();
      for (auto id : done)
        answer(c, id);
    }
    if (c.closeWhenDone && !ec) {
      // A graceful close: an abortive one would make the kernel drop what the client has not
      // read yet.
      ::shutdown(s.next_layer().native_handle(), SHUT_WR);
      // Reads and discards until the client closes its side or the destructor shuts the socket
      // down; either sets `ec` and ends the loop.
      while (!ec)
        s.read_some(net::buffer(in), ec);
    }
    nghttp2_session_del(c.s);
  }

  Script script_;
  Alpn alpn_;
  bool ok_ = false;
  // Never run: every accept, handshake, read and write here is synchronous. It must be declared
  // before acceptor_, which is built from it.
  net::io_context ioc_;
  net::ssl::context ctx_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bodyBytesSent_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  // Descriptors of connections still being served, guarded by mutex_ like requests_, so that the
  // destructor can interrupt their blocking reads.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Serves a string in pieces of at most the caller's buffer. Once it is used up, a read gives zero
// bytes and no error, which means the end. It cannot be rewound, so a request that has begun
// reading it cannot be replayed.
class TextBody final : public ByteSource {
public:
  explicit TextBody(std::string s) : s_(std::move(s)) {}
  Task<IoResult> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    co_return IoResult{{}, n};
  }

private:
  std::string s_;
  std::size_t off_ = 0;
};

struct Call {
  std::string method = "POST";
  std::string url;
  Pairs fields = {};
  // nullopt means no body source at all (a null pointer is passed on), which differs from an empty
  // string, a source that ends at once.
  std::optional<std::string> body = std::nullopt;
  std::chrono::nanoseconds timeout = 5s;
  std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt;
};

// `sent` tells whether a response header arrived. If not, `error` says why and the response fields
// keep their defaults. A failure while reading the body leaves `sent` true and goes into
// `bodyError`, next to the bytes received so far.
struct Got {
  bool sent = false;
  std::string error;
  int status = 0;
  Fields header;
  std::string body;
  error_code bodyError;
  std::chrono::milliseconds took{0};
};

// Runs the calls one after another on one event loop, which keeps its TLS connections.
std::vector<Got> runAll(const std::vector<Call>& calls) {
  net::io_context ioc;
  std::vector<Got> out(calls.size());
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        for (std::size_t i = 0; i < calls.size(); ++i) {
          const Call& c = calls[i];
          Got& got = out[i];
          auto start = std::chrono::steady_clock::now();
          net::cancellation_signal cancel;
          net::steady_timer cancelTimer(ioc);
          if (c.cancelAfter) {
            cancelTimer.expires_after(*c.cancelAfter);
            cancelTimer.async_wait([&cancel](error_code ec) {
              // Cancelling the timer at the end of the iteration still runs this handler, with an
              // error and after `cancel` has gone out of scope. The check keeps it from touching
              // the dead signal.
              if (!ec) cancel.emit(net::cancellation_type::terminal);
            });
          }
          // The request holds only a raw pointer to the body, so the body is declared out here,
          // where it lives until the exchange is over.
          std::optional<TextBody> body;
          if (c.body) body.emplace(*c.body);
          auto req = newRequest(cancel.slot(), c.method, c.url, body ? &*body : nullptr);
          for (const auto& [k, v] : c.fields)
            req->header.add(k, v);
          // The Client is a temporary that is gone before the body is read, yet its time limit has
          // to cover those reads too; the stall-after-header test depends on that.
          auto res = co_await Client(c.timeout).send(std::move(*req));
          if (!res) {
            got.error = res.error().message();
          } else {
            got.sent = true;
            got.status = res->status();
            got.header = res->header();
            char buf[3000];
            for (;;) {
              IoResult r = co_await res->read(buf);
              if (r.ec) got.bodyError = r.ec;
              if (r.ec || r.bytes == 0) break;
              got.body.append(buf, r.bytes);
            }
          }
          got.took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          cancelTimer.cancel();
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // The bound keeps a hung exchange from hanging the test run. Calls that did not finish come back
  // with default results, so `sent` is false and the assertions fail.
  ioc.run_for(60s);
  return out;
}

Got runOne(const Call& c) { return runAll({c})[0]; }

// A repeating alphabet that shifts by one letter every 1000 bytes, so lost, repeated or swapped
// blocks tend to show up in a comparison. Index 1000 gives (7000 + 1) % 26 = 7, 'h', where the
// plain pattern would give 'g'.
std::string text(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = char('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// A macro because ASSERT_TRUE returns from the function it is written in; inside a helper it would
// end the helper and not the test.
#define REQUIRE_CERT(server)                                                                       \
  ASSERT_TRUE((server).ok()) << "no test certificate: the openssl command failed"

TEST(H2Wire, RequestAndAnswerStreamBeyondTheWindows) {
  // Both bodies exceed HTTP/2's initial window of 65535 bytes, so each direction finishes only if
  // window updates flow. The script captures `answered` by reference, so it is declared before the
  // server, whose destructor joins the threads that use it.
  const std::string sent = text(200000), answered = text(300000);
  H2Server server([&](const H2Server::Request&, int) {
    return H2Server::Reply{
        .status = 201,
        .fields = {{"content-type", "application/json"}, {"vary", "A"}, {"vary", "B"}},
        .body = answered,
        .earlyHints = true};
  });
  REQUIRE_CERT(server);
  // The pool belongs to the whole process, so it is emptied to keep earlier tests' connections out
  // of this one.
  Pool::process().clear();
  Got got = runOne(Call{.url = server.url("/route?json=1"),
                        .fields = {{"Cookie", "a=1"},
                                   {"Cookie", "b=2"},
                                   {"Origin", "http://o"},
                                   {"Connection", "keep-alive"},
                                   {"Upgrade", "x"},
                                   {"Te", "trailers"},
                                   {"Expect", "100-continue"},
                                   {"Content-Length", "200000"}},
                        .body = sent});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.status, 201);
  EXPECT_FALSE(got.bodyError) << got.bodyError.message();
  EXPECT_TRUE(got.body == answered) << got.body.size();
  EXPECT_EQ(got.header.get("Content-Type"), "application/json");
  ASSERT_TRUE(got.header.find("Vary"));
  EXPECT_EQ(*got.header.find("Vary"), (Fields::Values{"A", "B"}));
  EXPECT_FALSE(got.header.has("Link")); // the interim answer's

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  ASSERT_GE(r.fields.size(), 4u);
  EXPECT_EQ(Pairs(r.fields.begin(), r.fields.begin() + 4),
            (Pairs{{":method", "POST"},
                   {":scheme", "https"},
                   {":authority", "localhost:" + std::to_string(server.port())},
                   {":path", "/route?json=1"}}));
  EXPECT_EQ(r.field("user-agent"), std::string(kDefaultUserAgent));
  EXPECT_EQ(r.all("cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.field("origin"), "http://o");
  EXPECT_EQ(r.field("te"), "trailers");
  EXPECT_EQ(r.field("expect"), "100-continue");
  EXPECT_EQ(r.field("accept-encoding"), "gzip");
  // HTTP/2 forbids connection-specific fields, and :authority takes the place of host. The
  // caller's content-length is expected to go as well; END_STREAM marks the end of the body.
  for (auto gone : {"connection", "upgrade", "content-length", "host", "transfer-encoding"})
    EXPECT_TRUE(r.all(gone).empty()) << gone;
  EXPECT_TRUE(r.body == sent) << r.body.size();
}

TEST(H2Wire, GzipInflatedOnlyWhenTheClientAskedForIt) {
  const std::string plain = text(100000);
  const std::string zipped = test::gzipEncode(plain);
  H2Server server([&](const H2Server::Request&, int) {
    return H2Server::Reply{
        .fields = {{"content-encoding", "gzip"}, {"content-length", std::to_string(zipped.size())}},
        .body = zipped};
  });
  REQUIRE_CERT(server);
  Pool::process().clear();
  // The first call leaves Accept-Encoding to the client, which then inflates the answer and drops
  // the two fields that described the compressed bytes. The second sets its own, so it must get
  // the gzip bytes and their header untouched.
  std::vector<Got> got =
      runAll({Call{.url = server.url()},
              Call{.url = server.url(), .fields = {{"Accept-Encoding", "gzip, deflate"}}}});
  ASSERT_TRUE(got[0].sent) << got[0].error;
  EXPECT_FALSE(got[0].bodyError);
  EXPECT_TRUE(got[0].body == plain);
  EXPECT_FALSE(got[0].header.has("Content-Encoding"));
  EXPECT_FALSE(got[0].header.has("Content-Length"));
  ASSERT_TRUE(got[1].sent) << got[1].error;
  EXPECT_TRUE(got[1].body == zipped);
  EXPECT_EQ(got[1].header.get("Content-Encoding"), "gzip");
}

// The server can send no more than the windows the client opens as its reader takes bytes.
TEST(H2Wire, AnswerBytesWaitAtTheServerUntilRead) {
  const std::string answered = text(1 << 20);
  H2Server server([&](const H2Server::Request&, int) { return H2Server::Reply{.body = answered}; });
  REQUIRE_CERT(server);
  Pool::process().clear();
  net::io_context ioc;
  std::string got;
  std::size_t sentWhilePaused = 0;
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto req = newRequest({}, "GET", server.url(), nullptr);
        auto res = co_await Client(10s).send(std::move(*req));
        // EXPECT and co_return, because the ASSERT macros use a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(res) << res.error().message();
        if (!res) co_return;
        char buf[1000];
        IoResult r = co_await res->read(buf);
        got.append(buf, r.bytes);
        net::steady_timer pause(ioc);
        // The event loop keeps running during the pause, so a client that read ahead without limit
        // would let the server's count climb towards the full 1048576 bytes. One read of at most
        // 1000 bytes must not get the server past a single 65535-byte window.
        pause.expires_after(300ms);
        co_await pause.async_wait(net::use_awaitable);
        sentWhilePaused = server.bodyBytesSent();
        for (;;) {
          r = co_await res->read(buf);
          EXPECT_FALSE(r.ec) << r.ec.message();
          if (r.ec || r.bytes == 0) break;
          got.append(buf, r.bytes);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(30s);
  EXPECT_LE(sentWhilePaused, 65535u);
  EXPECT_GT(sentWhilePaused, 0u);
  EXPECT_TRUE(got == answered) << got.size();
}

TEST(H2Wire, ResetOrStallAfterTheHeaderIsABodyReadFailure) {
  for (auto act : {H2Server::Act::ResetMidBody, H2Server::Act::StallAfterHeader}) {
    SCOPED_TRACE(int(act));
    H2Server server([&](const H2Server::Request& r, int) {
      // Only the first connection misbehaves, so the second call succeeds only if the client gave
      // up the broken one and opened another.
      if (r.connection > 1) return H2Server::Reply{.body = "fine"};
      return H2Server::Reply{.body = text(100000), .act = act, .resetAfter = 20000};
    });
    REQUIRE_CERT(server);
    Pool::process().clear();
    std::vector<Got> got =
        runAll({Call{.url = server.url(), .timeout = 500ms}, Call{.url = server.url()}});
    ASSERT_TRUE(got[0].sent) << got[0].error;
    EXPECT_EQ(got[0].status, 200);
    EXPECT_TRUE(got[0].bodyError);
    EXPECT_LE(got[0].body.size(), 20000u);
    EXPECT_LT(got[0].took, 3s);
    EXPECT_EQ(got[1].body, "fine"); // on a new connection
    EXPECT_EQ(server.connections(), 2);
  }
}

// Four calls make five requests, as the first is redirected: streams 1, 3, 5, 7 and 9 of one
// connection. If the client failed to give back connection-level window after an answer, a later
// 150000-byte body would stall.
TEST(H2Pool, SequentialExchangesShareOneConnection) {
  const std::string big = text(150000); // more than the connection window, every time
  H2Server server([&](const H2Server::Request& r, int index) {
    if (index == 0)
      return H2Server::Reply{.status = 302, .fields = {{"location", "/next"}}, .body = "moved"};
    return H2Server::Reply{.body = big};
  });
  REQUIRE_CERT(server);
  Pool::process().clear();
  std::vector<Got> got =
      runAll({Call{.url = server.url(), .body = "payload"}, Call{.url = server.url(), .body = big},
              Call{.url = server.url()}, Call{.url = server.url(), .body = big}});
  for (const auto& g : got) {
    ASSERT_TRUE(g.sent) << g.error;
    EXPECT_FALSE(g.bodyError);
    EXPECT_TRUE(g.body == big);
  }
  EXPECT_EQ(server.connections(), 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (std::size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].stream, std::int32_t(2 * i + 1));
  EXPECT_EQ(reqs[1].field(":method"), "GET"); // the followed redirect
  EXPECT_EQ(reqs[1].field(":path"), "/next");
  EXPECT_EQ(reqs[1].field("referer"), server.url());
  EXPECT_TRUE(reqs[2].body == big);
  EXPECT_EQ(Pool::process().idleCount(), 0u); // the loop that held it has gone
}

TEST(H2Pool, StaleConnectionIsRetriedOnceOnANewOne) {
  // Stream indexes restart on each connection, so a retry arrives as index 0 and is answered. For
  // Refuse that makes three requests: streams 1 and 3 on the first connection, then stream 1 on
  // the second.
  struct Case {
    H2Server::Act second; // what the server does with a connection's second stream
    bool withBody;
    bool sent;
    int connections;
    std::size_t requests; // as the server saw them
  } cases[] = {
      {H2Server::Act::Refuse, false, true, 2, 3},
      {H2Server::Act::Close, false, true, 2, 3},
      {H2Server::Act::AnswerThenGoaway, false, true, 2, 2}, // GOAWAY came with the first answer
      {H2Server::Act::Close, true, false, 1, 2},            // a body read cannot be sent again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.second));
    H2Server server([&](const H2Server::Request&, int index) {
      if (c.second == H2Server::Act::AnswerThenGoaway)
        return H2Server::Reply{.body = "ok", .act = index == 0 ? c.second : H2Server::Act::Answer};
      return H2Server::Reply{.body = "ok", .act = index == 1 ? c.second : H2Server::Act::Answer};
    });
    REQUIRE_CERT(server);
    Pool::process().clear();
    std::optional<std::string> body;
    if (c.withBody) body = "payload";
    std::vector<Got> got =
        runAll({Call{.url = server.url()}, Call{.url = server.url(), .body = body}});
    ASSERT_TRUE(got[0].sent) << got[0].error;
    EXPECT_EQ(got[1].sent, c.sent) << got[1].error;
    if (c.sent) {
      EXPECT_EQ(got[1].body, "ok");
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(H2TimeLimit, StalledServerOrCancellationEndsTheExchange) {
  H2Server server(
      [](const H2Server::Request&, int) { return H2Server::Reply{.act = H2Server::Act::Stall}; });
  REQUIRE_CERT(server);
  Pool::process().clear();
  Got late = runOne(Call{.url = server.url(), .body = "x", .timeout = 300ms});
  EXPECT_FALSE(late.sent);
  EXPECT_TRUE(late.error.ends_with("time limit exceeded " + std::string(kTimeoutNote)))
      << late.error;
  EXPECT_LT(late.took, 2500ms);

  // This call keeps the default 5s limit, so ending within 2500ms shows that the cancellation
  // stopped it and not the timer.
  Got cancelled = runOne(Call{.url = server.url(), .cancelAfter = 100ms});
  EXPECT_FALSE(cancelled.sent);
  EXPECT_TRUE(cancelled.error.ends_with(": request canceled")) << cancelled.error;
  EXPECT_LT(cancelled.took, 2500ms);
}

TEST(H2Alpn, ServerPickingHttp11GetsHttp11) {
  // The script can be null because the HTTP/1.1 path answers with a fixed reply and never calls
  // it.
  H2Server server(nullptr, H2Server::Alpn::Http11);
  REQUIRE_CERT(server);
  Pool::process().clear();
  std::vector<Got> got = runAll({Call{.method = "GET", .url = server.url("/x")},
                                 Call{.method = "GET", .url = server.url("/y")}});
  for (const auto& g : got)
    EXPECT_EQ(g.body, "h1-tls") << g.error;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].field("request-line"), "GET /x HTTP/1.1");
  EXPECT_EQ(server.connections(), 1);
}

} // namespace
} // namespace routegate::client
