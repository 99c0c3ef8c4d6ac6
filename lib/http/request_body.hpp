#pragma once
// The request body as the handler reads it: bytes come through the parser from the connection's
// read buffer; the first read sends "100 Continue" when the client waits for it.
#include "lib/http/input_buffer.hpp"
#include "lib/http/request.hpp"
#include "lib/http/request_parser.hpp"
#include "lib/http/socket_io.hpp"

#include <functional>

namespace routegate::http {

class ResponseWriter;

inline constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

class RequestBody final : public BodyReader {
public:
  // `onEnd` runs once per request when the body has been read to its end.
  RequestBody(Socket& socket, InputBuffer& in, RequestParser& parser, std::function<void()> onEnd)
      : socket_(&socket), in_(in), parser_(parser), onEnd_(std::move(onEnd)) {}
  RequestBody(InputBuffer& in, RequestParser& parser, std::function<void()> onEnd)
      : in_(in), parser_(parser), onEnd_(std::move(onEnd)) {}
  // Serves another connection from now on.
  void rebind(Socket& socket) { socket_ = &socket; }

  // After the header of a request was parsed.
  void start(const ResponseWriter* writer);

  Task<IoResult> read(std::span<char> buf) override;
  // The declared "Content-Length"; none for a chunked body.
  std::optional<std::uint64_t> knownLength() const override { return declared_; }
  bool ready() override;
  bool hasBody() const override { return has_; }

  bool complete() const { return ended_; }
  // The client waits for "100 Continue" that has not gone out.
  bool awaitingContinue() const { return expectContinue_ && !continueSent_; }
  // The final answer goes out first: no "100 Continue" any more.
  void refuseContinue() { expectContinue_ = false; }
  // Reads and drops what the handler left, up to `limit` bytes; false when the body did not
  // end within it (or broke off), so that the connection cannot be used again.
  Task<bool> drain(std::size_t limit);

private:
  void ended();

  Socket* socket_ = nullptr;
  InputBuffer& in_;
  RequestParser& parser_;
  std::function<void()> onEnd_;
  const ResponseWriter* writer_ = nullptr;
  error_code failed_;
  std::optional<std::uint64_t> declared_;
  bool has_ = false;
  bool ended_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

} // namespace routegate::http
