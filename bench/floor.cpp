// The floor: what a server costs that does nothing but the system calls a row needs. It is no
// server to deploy (no limits, no checks, no parsing beyond finding where a message ends); it
// shows how much of a row's cost is the kernel's and how far any server could get on this
// machine.
//
//   floor answer PORT THREADS        answers every request with routegate's /healthz bytes
//   floor relay PORT THREADS EPORT   relays each message to an engine on EPORT, one engine
//                                    connection per client connection, and the answer back
//
// Each thread runs one edge-triggered epoll loop with a listener of its own (SO_REUSEPORT), reads
// once per readiness unless the read filled its buffer, and writes with one send per message.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The same bytes routegate sends for /healthz (the date's length never changes).
constexpr std::string_view answer =
    "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 02:31:55 GMT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

int listenOn(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, 4096) < 0) {
    std::perror("floor: listen");
    std::exit(1);
  }
  return s;
}

int dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends all of it; a short send waits for room, which loopback answers of this size never need.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Where the first whole message in [p, p+n) ends (head and Content-Length body), or 0.
std::size_t messageEnd(const char* p, std::size_t n) {
  std::string_view v(p, n);
  auto headEnd = v.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  std::size_t length = 0;
  std::string_view head = v.substr(0, headEnd + 2);
  for (std::size_t i = head.find("\r\n"); i != std::string_view::npos;
       i = head.find("\r\n", i + 2)) {
    std::string_view line = head.substr(i + 2);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0)
      length = std::strtoul(line.data() + name.size(), nullptr, 10);
  }
  std::size_t total = headEnd + 4 + length;
  return total <= n ? total : 0;
}

struct Pair;
struct Side {
  Side(Pair* p, Side* o) : pair(p), other(o) {}
  Pair* pair;
  Side* other;
  int fd = -1;
  std::size_t have = 0;
  char buf[16384];
};
struct Pair {
  Side client{this, &engine};
  Side engine{this, &client};
  bool dead = false;
};

void closePair(Pair& p, std::vector<Pair*>& graveyard) {
  if (p.dead) return;
  p.dead = true;
  ::close(p.client.fd);
  if (p.engine.fd >= 0) ::close(p.engine.fd);
  graveyard.push_back(&p);
}

// Reads what is there and passes on every whole message: to the engine (relay), or answers it.
void onReadable(Side& s, bool relay, std::vector<Pair*>& graveyard) {
  Pair& p = *s.pair;
  for (;;) {
    if (p.dead) return;
    std::size_t room = sizeof s.buf - s.have;
    if (room == 0) return closePair(p, graveyard); // a message larger than the buffer
    ssize_t r = ::recv(s.fd, s.buf + s.have, room, 0);
    if (r < 0 && errno == EAGAIN) return;
    if (r <= 0) return closePair(p, graveyard);
    s.have += static_cast<std::size_t>(r);
    std::size_t used = 0;
    while (std::size_t m = messageEnd(s.buf + used, s.have - used)) {
      bool ok = relay ? sendAll(s.other->fd, s.buf + used, m)
                      : sendAll(s.fd, answer.data(), answer.size());
      if (!ok) return closePair(p, graveyard);
      used += m;
    }
    std::memmove(s.buf, s.buf + used, s.have - used);
    s.have -= used;
    if (static_cast<std::size_t>(r) < room) return; // drained: edge-triggered, wait for more
  }
}

void runLoop(int port, bool relay, int enginePort) {
  int listener = listenOn(port);
  int ep = ::epoll_create1(0);
  epoll_event lev{EPOLLIN, {.ptr = nullptr}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::vector<Pair*> graveyard;
  epoll_event events[512];
  for (;;) {
    int n = ::epoll_wait(ep, events, 512, -1);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Side*>(events[i].data.ptr);
      if (s) {
        onReadable(*s, relay, graveyard);
        continue;
      }
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) break;
        noDelay(fd);
        auto* p = new Pair;
        p->client.fd = fd;
        if (relay) {
          p->engine.fd = dial(enginePort);
          if (p->engine.fd < 0) {
            closePair(*p, graveyard);
            continue;
          }
          noDelay(p->engine.fd);
          ::fcntl(p->engine.fd, F_SETFL, O_NONBLOCK);
          epoll_event eev{EPOLLIN | EPOLLET, {.ptr = &p->engine}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, p->engine.fd, &eev);
        }
        epoll_event cev{EPOLLIN | EPOLLET, {.ptr = &p->client}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
      }
    }
    // Freed only after the batch: a later event of it may name a side of a pair closed earlier.
    for (Pair* p : graveyard)
      delete p;
    graveyard.clear();
  }
}

} // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  bool relay = mode == "relay";
  if ((mode != "answer" && !relay) || argc < (relay ? 5 : 4)) {
    std::fprintf(stderr,
                 "usage: floor answer PORT THREADS | floor relay PORT THREADS ENGINE_PORT\n");
    return 2;
  }
  int port = std::atoi(argv[2]);
  int threads = std::atoi(argv[3]);
  int enginePort = relay ? std::atoi(argv[4]) : 0;
  std::vector<std::thread> loops;
  for (int i = 0; i < threads; ++i)
    loops.emplace_back(runLoop, port, relay, enginePort);
  for (auto& t : loops)
    t.join();
}
