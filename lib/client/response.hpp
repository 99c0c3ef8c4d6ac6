#pragma once
// The final answer to a request. It owns its body, which it closes exactly once: on close() or
// when it is destroyed.
#include "lib/base/fields.hpp"
#include "lib/client/body.hpp"

#include <memory>

namespace routegate::client {

// Its body as a source: read() and ready() are its body's.
class Response final : public ByteSource {
public:
  Response() = default;
  Response(int status, Fields header, std::unique_ptr<ResponseBody> body)
      : status_(status), header_(std::move(header)), body_(std::move(body)) {}
  Response(Response&&) noexcept = default;
  Response& operator=(Response&& other) noexcept {
    if (this != &other) {
      close();
      status_ = other.status_;
      header_ = std::move(other.header_);
      body_ = std::move(other.body_);
    }
    return *this;
  }
  ~Response() override { close(); }

  int status() const { return status_; }
  // Canonical names, as received (save the gzip case: no "Content-Encoding"/"Content-Length").
  const Fields& header() const { return header_; }
  Fields& header() { return header_; }

  // Reads body bytes; 0 without a failure is the end. After close(), always the end.
  Task<IoResult> read(std::span<char> buf) override;
  // True when the next read() gives bytes, the end or a failure without waiting for the
  // engine (a copy loop flushes what it holds only when this is false).
  bool ready() override { return !body_ || body_->ready(); }
  void close() {
    if (body_) {
      body_->close();
      body_.reset();
    }
  }

private:
  int status_ = 0;
  Fields header_;
  std::unique_ptr<ResponseBody> body_;
};

} // namespace routegate::client
