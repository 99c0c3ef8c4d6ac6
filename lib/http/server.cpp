#include "lib/http/server.hpp"

#include "lib/base/log.hpp"
#include "lib/base/loop_caches.hpp"
#include "lib/base/port_number.hpp"
#include "lib/http/accept_backoff.hpp"
#include "lib/http/connection.hpp"
#include "lib/http/loop_balancer.hpp"
#include "lib/http/loop_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace routegate::http {
namespace {

using tcp = net::ip::tcp;

// Counts the CPUs this process may use, not those of the machine: pinned to 2 CPUs of 16 it gives
// 2. The result is at least 1, which listen() and run() need, as both use loop 0.
unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return 1;
}

// Failures of accept that say nothing about the listener itself.
bool transientAcceptError(const error_code& ec) {
  // The cases below are errno values, so the same number from another error category must not
  // match.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
  case EINTR:
  case EMFILE:
  case ENFILE:
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  // Where both names have one value, a second case label would not compile.
  case EWOULDBLOCK:
#endif
  case ETIMEDOUT:
  case ECONNRESET:
  case ECONNABORTED:
  case EPROTO:
  case ENOBUFS:
  case ENOMEM: return true;
  default: return false;
  }
}

// A port number, or a service name looked up in the system's services database.
bool resolvePort(const std::string& port, unsigned short& out, error_code& ec) {
  // Binding to port 0 lets the system choose; Server::port() then tells which it took.
  if (port.empty()) {
    out = 0;
    return true;
  }
  PortNumber number = parsePortNumber(port);
  // An outOfRange number fails here instead of being looked up as a service name.
  if (number.kind == PortNumber::Kind::outOfRange) {
    ec = net::error::invalid_argument;
    return false;
  }
  if (number.ok()) {
    out = number.value;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    if (rc == EAI_SERVICE || rc == EAI_NONAME)
      ec = net::error::service_not_found;
    else
      ec = net::error::host_not_found;
    return false;
  }
  // The port sits in a family-specific structure, in network byte order: 80 is stored as the bytes
  // 00 50.
  if (res->ai_family == AF_INET6)
    out = ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port);
  else
    out = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  ::freeaddrinfo(res);
  return true;
}

using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// `shared`: one of several listeners on the same port, one per loop, the kernel spreading the
// connections over them. `probe`: bound only, to learn whether the port is free.
error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack,
                        bool shared, bool probe = false) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  if (dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (shared) {
    acceptor.set_option(ReusePort(true), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return ec;
    }
  }
  acceptor.bind(ep, ec);
  if (!ec && !probe) acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

} // namespace

struct Server::Impl {
  Handlers handlers;
  unsigned threads;
  std::chrono::milliseconds balanceEvery{0};
  std::unique_ptr<LoopBalancer> balancer;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  Placement placement = Placement::balanced;
  // One, on the first loop; or one per loop, each accepting for its own loop.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  error_code result;
  std::mutex resultMutex; // the accept loops of several loops may fail together
  std::atomic<bool> stopping{false};
  // stop() may come from another thread while run() ends and destroys the contexts.
  std::mutex contextsMutex;

  void stopAll() {
    std::lock_guard lock(contextsMutex);
    for (auto& c : contexts)
      c->stop();
  }

  // Accepts on `acceptor`: for the loops in turn, or (`own`) for the acceptor's own loop.
  Task<void> acceptLoop(tcp::acceptor* acceptor, net::io_context* own) {
    std::size_t next = 0;
    AcceptBackoff backoff;
    net::steady_timer pause(acceptor->get_executor());
    for (;;) {
      net::io_context& target = own ? *own : *contexts[next];
      if (!own) next = (next + 1) % contexts.size();
      auto [ec, socket] =
          co_await acceptor->async_accept(target, net::as_tuple(net::use_awaitable));
      if (ec) {
        if (stopping) co_return;
        if (transientAcceptError(ec)) {
          auto wait = backoff.next();
          logLine("http: Accept error: " + ec.message() + "; retrying in " + durationText(wait));
          pause.expires_after(wait);
          co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          continue;
        }
        {
          std::lock_guard lock(resultMutex);
          if (!result) result = ec;
        }
        stopAll();
        co_return;
      }
      backoff.reset();
      if (balancer) balancer->connectionAccepted();
      net::co_spawn(target, serveConnection(std::move(socket), handlers), logConnectionFailure);
    }
  }
};

Server::Server(Handler handler, ServerOptions options)
    : Server(Handlers{std::move(handler), {}}, options) {}

Server::Server(Handlers handlers, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handlers = std::move(handlers);
  impl_->placement = options.placement;
  impl_->threads = options.threads ? options.threads : allowedCpus();
  impl_->balanceEvery = options.balanceEvery;
  for (unsigned i = 0; i < impl_->threads; ++i) {
    auto& ctx = *impl_->contexts.emplace_back(std::make_unique<net::io_context>(1));
    // A loop makes its own descriptors (the reactor's epoll set, wake-up and timer descriptors,
    // the idle set) on first use. Made here, before serving, they cannot be wanted at a moment
    // when the process has run out of descriptors, inside an accept.
    // The caches come first so that they go last, after everything that gives blocks back.
    LoopCaches::of(ctx);
    tcp::socket socket(ctx);
    net::steady_timer timer(ctx);
    LoopState::of(ctx);
  }
}

Server::~Server() {
  impl_->acceptors.clear();
  impl_->contexts.clear();
}

error_code Server::listen(const std::string& port) {
  unsigned short number = 0;
  error_code ec;
  if (!resolvePort(port, number, ec)) return ec;
  const bool perLoop = impl_->placement == Placement::acceptPerLoop;
  auto open = [&](tcp::acceptor& acceptor, bool probe) {
    const bool shared = perLoop && !probe;
    error_code e = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), number), true, shared, probe);
    if (e == net::error::address_family_not_supported || e == net::error::no_protocol_option ||
        e.value() == EAFNOSUPPORT || e.value() == EADDRNOTAVAIL)
      e = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), number), false, shared, probe);
    // The others take the port the first one got.
    if (!e) number = acceptor.local_endpoint(e).port();
    return e;
  };
  if (perLoop) {
    // Listeners that share a port also share it with any other process that asks so: a plain
    // bind first finds the port taken, as it is for the one listener.
    tcp::acceptor probe(*impl_->contexts[0]);
    if (error_code e = open(probe, true)) return e;
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (std::size_t i = 0; i < (perLoop ? impl_->contexts.size() : 1); ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(*impl_->contexts[i]);
    if (error_code e = open(*acceptor, false)) return e;
    acceptors.push_back(std::move(acceptor));
  }
  impl_->acceptors = std::move(acceptors);
  return {};
}

unsigned short Server::port() const {
  error_code ec;
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front()->local_endpoint(ec).port();
}

error_code Server::run() {
  if (impl_->acceptors.empty()) return net::error::not_connected;
  auto& contexts = impl_->contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(contexts.size());
  for (auto& c : contexts)
    guards.push_back(net::make_work_guard(*c));
  const bool perLoop = impl_->placement == Placement::acceptPerLoop;
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    net::io_context& ctx = *contexts[perLoop ? i : 0];
    net::co_spawn(ctx, impl_->acceptLoop(impl_->acceptors[i].get(), perLoop ? &ctx : nullptr),
                  [this](const std::exception_ptr& e) {
                    if (e) {
                      std::lock_guard lock(impl_->resultMutex);
                      impl_->result = net::error::fault;
                    }
                    impl_->stopAll();
                  });
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    workers.emplace_back([c = contexts[i].get()] {
      LoopCaches::Enter caches(*c);
      c->run();
    });
  // Connections accepted where they are served stay there.
  if (!perLoop && contexts.size() > 1 && impl_->balanceEvery.count() > 0) {
    std::vector<LoopBalancer::Loop> loops;
    bool measurable = true;
    for (std::size_t i = 0; i < contexts.size() && measurable; ++i) {
      clockid_t clock{};
      pthread_t thread = i == 0 ? pthread_self() : workers[i - 1].native_handle();
      measurable = pthread_getcpuclockid(thread, &clock) == 0;
      loops.push_back({contexts[i].get(), clock});
    }
    if (measurable) {
      impl_->balancer = std::make_unique<LoopBalancer>(std::move(loops), impl_->balanceEvery);
      net::co_spawn(*contexts[0], impl_->balancer->run(), net::detached);
    }
  }
  {
    LoopCaches::Enter caches(*contexts[0]);
    contexts[0]->run();
  }
  impl_->stopAll();
  for (auto& t : workers)
    t.join();
  guards.clear();
  // Connections still open end here, each on the thread that destroys its context.
  impl_->acceptors.clear();
  std::vector<std::unique_ptr<net::io_context>> ended;
  {
    std::lock_guard lock(impl_->contextsMutex);
    ended.swap(contexts);
  }
  ended.clear();
  return impl_->result;
}

AnswerPaths Server::answerPaths() const {
  AnswerPaths out;
  std::lock_guard lock(impl_->contextsMutex);
  for (auto& c : impl_->contexts) {
    LoopState& loop = LoopState::of(*c);
    out.inlined += loop.inlineAnswers();
    out.coroutine += loop.coroutineAnswers();
    out.midHead += loop.handOvers(LoopState::HandOver::midHead);
    out.handler += loop.handOvers(LoopState::HandOver::handler);
    out.sending += loop.handOvers(LoopState::HandOver::sending);
  }
  return out;
}

// The flag is set first so that the accept loop can tell a stop from a failure. Called before
// run(), it makes run() return at once, as a stopped context stays stopped.
void Server::stop() {
  impl_->stopping = true;
  impl_->stopAll();
}

error_code listenAndServe(const std::string& port, Handler handler, ServerOptions options) {
  return listenAndServe(port, Handlers{std::move(handler), {}}, options);
}

error_code listenAndServe(const std::string& port, Handlers handlers, ServerOptions options) {
  Server server(std::move(handlers), options);
  if (error_code ec = server.listen(port)) return ec;
  return server.run();
}

} // namespace routegate::http
