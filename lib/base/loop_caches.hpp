#pragma once
// What one event loop keeps so that serving a request allocates nothing and formats nothing
// twice: spare buffer blocks, spare header-field arrays, the Date text of the current second,
// and the engine's URL, parsed.
// One object per loop, an io_context service torn down with its loop. Code running on the loop's
// thread finds it through `current()`, which the loop's runner sets (`Enter`) for as long as the
// loop runs there; elsewhere (tests, start-up) there is none, and blocks and arrays are simply
// allocated and freed.
#include "lib/base/block_pool.hpp"
#include "lib/base/fields.hpp"
#include "lib/base/http_date.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/url.hpp>

#include <ctime>
#include <string>

namespace routegate {

// The URL the loop's requests to the routing engine were last made for, parsed: a service
// sends them all to one URL, so that a request costs a copy rather than a parse.
struct ParsedUrlCache {
  std::string text;
  boost::urls::url url;
};

struct DateCache {
  std::time_t second = -1;
  HttpDateText text{};
};

class LoopCaches final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit LoopCaches(boost::asio::execution_context& ctx) : service(ctx) {}
  // The caches of `ctx`, made at first use.
  static LoopCaches& of(boost::asio::io_context& ctx);
  // The caches of the loop running on this thread, or null.
  static LoopCaches* current();

  // Makes `ctx`'s caches this thread's current ones while it lives.
  class Enter {
  public:
    explicit Enter(boost::asio::io_context& ctx);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

  private:
    LoopCaches* previous_;
  };

  BlockPool blocks;
  http::FieldStoreCache fieldStores;
  DateCache date;
  ParsedUrlCache lastUrl;

private:
  void shutdown() override {}
};

} // namespace routegate
