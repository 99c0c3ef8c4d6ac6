#pragma once
// The HTTP/1.1 server: one accept loop, one coroutine per connection, every allowed CPU used.
#include "lib/http/handler.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace routegate::http {

// Where connections live. `balanced`: one listener hands them to the loops in turn, and the loop
// balancer moves them by the loops' CPU time. `acceptPerLoop`: each loop accepts for itself on a
// listener of its own (SO_REUSEPORT, the kernel spreading connections), and none moves. The
// service's own is chosen when it is built (ROUTEGATE_PLACEMENT in CMake).
enum class Placement { balanced, acceptPerLoop };
#ifdef ROUTEGATE_ACCEPT_PER_LOOP
inline constexpr Placement builtPlacement = Placement::acceptPerLoop;
#else
inline constexpr Placement builtPlacement = Placement::balanced;
#endif

struct ServerOptions {
  // Threads serving connections; 0 means the number of CPUs in the process's affinity mask.
  unsigned threads = 0;
  // How often the loops' load is looked at, to pack light connections onto fewer loops and to
  // spread those of a full one (lib/http/loop_balancer.hpp); 0 leaves connections where they
  // were accepted.
  std::chrono::milliseconds balanceEvery{200};
  Placement placement = builtPlacement;
};

// How many answers each path gave, over every loop: served inline where the request arrived,
// or by the connection's coroutine.
struct AnswerPaths {
  std::uint64_t inlined = 0;
  std::uint64_t coroutine = 0;
  // The hand-overs from the inline path to the coroutine: a head still incomplete; a request
  // for the coroutine handler (a body, or an answer that waits); a send the socket did not take
  // whole.
  std::uint64_t midHead = 0;
  std::uint64_t handler = 0;
  std::uint64_t sending = 0;
};

// Listens on every local address (IPv4 and IPv6) at `port` (a number or a service name) and
// serves until the listener cannot be opened or accepting fails for good; returns that failure.
error_code listenAndServe(const std::string& port, Handler handler, ServerOptions options = {});
// The same with a handler's immediate form beside it (ImmediateHandler).
error_code listenAndServe(const std::string& port, Handlers handlers, ServerOptions options = {});

// The server behind listenAndServe, for callers that need the bound port or a way to stop it.
class Server {
public:
  explicit Server(Handler handler, ServerOptions options = {});
  explicit Server(Handlers handlers, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; "0" lets the system pick the port.
  error_code listen(const std::string& port);
  // The port the listener is bound to (after listen succeeded).
  unsigned short port() const;
  // Serves until accepting fails for good (that failure is returned) or stop() is called.
  error_code run();
  // Answers given so far, by path (from any thread).
  AnswerPaths answerPaths() const;
  // Ends run() soon, from any thread; open connections are dropped.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace routegate::http
