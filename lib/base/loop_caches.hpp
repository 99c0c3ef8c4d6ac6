#pragma once
// The caches of one event loop, so that serving a request allocates nothing and formats nothing
// twice. Each cache belongs to the code that uses it (the block pool, the field arrays, the Date
// text) and is a service of the loop's io_context, made at first use and torn down with the loop.
// Code running on the loop's thread finds the running loop through `current()`, which the loop's
// runner sets (`Enter`) for as long as the loop runs there, and a cache in it with `find<T>()`:
// after a cache's first use on a loop that is a pointer read, no lock and no search of Asio's
// registry. Elsewhere (tests, start-up) there is no loop, and callers do without: blocks and
// arrays are simply allocated and freed.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>

namespace routegate {

class LoopCaches final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit LoopCaches(boost::asio::execution_context& ctx) : service(ctx) {}
  ~LoopCaches() override;
  // The loop of `ctx`, made at first use.
  static LoopCaches& of(boost::asio::io_context& ctx);
  // The loop running on this thread, or null.
  static LoopCaches* current();

  // The loop's cache `T` (an execution_context service), made at first use.
  template <class T> T& get() {
    boost::asio::execution_context::service*& s = found_[slotOf<T>()];
    if (!s) s = &boost::asio::use_service<T>(context());
    return *static_cast<T*>(s);
  }
  // The running loop's cache `T`, or null off a loop or once the loop is going away.
  template <class T> static T* find() {
    LoopCaches* loop = current();
    return loop && !loop->closed_ ? &loop->get<T>() : nullptr;
  }

  // The service `T` of the loop `ctx`: through the running loop's pointer when that is `ctx`,
  // else through Asio's registry (a lock and a search).
  template <class T> static T& on(boost::asio::execution_context& ctx) {
    LoopCaches* loop = current();
    if (loop && !loop->closed_ && &loop->context() == &ctx) return loop->get<T>();
    return boost::asio::use_service<T>(ctx);
  }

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

private:
  // More than there are kinds of cache.
  static constexpr std::size_t kSlots = 16;
  static std::size_t newSlot();
  template <class T> static std::size_t slotOf() {
    static const std::size_t slot = newSlot();
    return slot;
  }
  // What the loop gives back as it is torn down (pending frames, spare exchanges) is freed, not
  // cached: its caches may be destroyed before what holds blocks and arrays.
  void shutdown() override { closed_ = true; }

  std::array<boost::asio::execution_context::service*, kSlots> found_{};
  bool closed_ = false;
};

} // namespace routegate
