#pragma once
// The connection one exchange is using, with the parser and input buffer of its HTTP/1.1
// answer, for one request and its answer. Also the transport of an HTTP/2 session, under the
// same stop rules: every read and write fails once the exchange is stopped.
#include "lib/base/block_pool.hpp"
#include "lib/base/recycled.hpp"
#include "lib/client/exchange_control.hpp"
#include "lib/client/h2_session.hpp"
#include "lib/client/response_parser.hpp"
#include "lib/client/upstream_connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <string>

namespace routegate::client {

struct Wire final : H2Transport, Recycled {
  static constexpr std::size_t kReadChunk = 16 * 1024; // socket reads

  explicit Wire(ExchangePtr x);
  ~Wire() override;

  ExchangePtr x;
  std::unique_ptr<UpstreamConnection> conn;
  boost::beast::basic_flat_buffer<PoolAllocator<char>> in;
  std::optional<ResponseParser> parser;
  SharedTarget target; // its pool key; null: never pooled
  bool reused = false;
  bool reusable = true;
  std::uint64_t received = 0;

  // Reads more input into `in`; eof and failures as error codes.
  Task<error_code> readMore();
  Task<error_code> write(std::span<const net::const_buffer> bufs) override;
  Task<IoResult> readSome(std::span<char> buf) override;
  // Input that the parser has not taken.
  bool hasUnreadInput() const;

  // Gives the connection back (connection_source.hpp) when its answer is complete and nothing
  // follows, and lets go of it either way.
  void giveBackOrClose();
};

} // namespace routegate::client
