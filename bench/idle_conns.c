// Opens N keep-alive connections to HOST:PORT, sends one GET on each, reads each answer whole,
// then holds every connection open and idle until a signal ends the process.
// Prints "ready N" once all answers are in, so the caller knows when to read memory figures.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { Connecting, Writing, Reading, Done };

typedef struct {
  int fd;
  int state;
  size_t sent;
  char buf[1024];
  size_t got;
} Conn;

static const char* request;
static size_t requestLen;

// True once `c` holds a whole answer (header block plus Content-Length bytes of body).
static int answerComplete(Conn* c, int* status) {
  char* end = memmem(c->buf, c->got, "\r\n\r\n", 4);
  if (!end) return 0;
  size_t head = (size_t)(end - c->buf) + 4;
  *status = atoi(c->buf + 9);
  size_t length = 0;
  for (char* p = c->buf; p < end; ) {
    // `end` points at the line end of the last header, so two more bytes let that line be found
    // too.
    char* eol = memmem(p, (size_t)(end - p) + 2, "\r\n", 2);
    if (!eol) break;
    // More than 15 bytes means something follows the colon; strtoul skips the space and stops at
    // the carriage return.
    if ((size_t)(eol - p) > 15 && strncasecmp(p, "Content-Length:", 15) == 0) length = strtoul(p + 15, NULL, 10);
    p = eol + 2;
  }
  // With a 120-byte head and Content-Length 5 this holds from 125 bytes on; with no Content-Length
  // the head alone is enough.
  return c->got >= head + length;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s HOST PORT N PATH\n", argv[0]);
    return 2;
  }
  // Writing to a connection the server has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const char* host = argv[1];
  int port = atoi(argv[2]);
  int n = atoi(argv[3]);
  char req[512];
  snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: idle-conns\r\n\r\n", argv[4], host, port);
  request = req;
  requestLen = strlen(req);

  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, host, &addr.sin_addr);

  // Zeroed memory starts `sent` and `got` at 0. The array must not move, as epoll keeps pointers
  // into it.
  Conn* conns = calloc((size_t)n, sizeof(Conn));
  int ep = epoll_create1(0);
  const int window = 256;  // connects in flight at once, well under the listen backlog
  int opened = 0, finished = 0, failed = 0, inFlight = 0, bad = 0;
  struct epoll_event events[256];
  while (finished + failed < n) {
    // Runs again after each batch of events: an answer or a failure lowers inFlight and lets
    // another connect start.
    while (opened < n && inFlight < window) {
      Conn* c = &conns[opened];
      c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c->fd < 0) { perror("socket"); return 1; }
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int r = connect(c->fd, (struct sockaddr*)&addr, sizeof addr);
      if (r < 0 && errno != EINPROGRESS) { perror("connect"); return 1; }
      c->state = Connecting;
      struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.ptr = c};
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
      ++opened;
      ++inFlight;
    }
    // The ten seconds restart with each wait, so they limit silence, not the whole run.
    int k = epoll_wait(ep, events, 256, 10000);
    if (k == 0) { fprintf(stderr, "idle_conns: timed out with %d of %d answered\n", finished, n); return 1; }
    for (int i = 0; i < k; ++i) {
      Conn* c = events[i].data.ptr;
      if (c->state == Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect leaves its outcome here, to be read once the socket reports an
        // event.
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) { fprintf(stderr, "idle_conns: connect: %s\n", strerror(err)); ++failed; --inFlight; c->state = Done; epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL); continue; }
        c->state = Writing;
      }
      if (c->state == Writing) {
        // A short write leaves `sent` below requestLen, and the next EPOLLOUT continues from
        // there.
        ssize_t w = write(c->fd, request + c->sent, requestLen - c->sent);
        if (w > 0) c->sent += (size_t)w;
        if (c->sent == requestLen) {
          c->state = Reading;
          // EPOLLOUT is dropped because a socket with nothing to send stays writable and would
          // wake the loop again and again.
          struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        }
        continue;
      }
      if (c->state == Reading) {
        ssize_t r = read(c->fd, c->buf + c->got, sizeof c->buf - c->got);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          fprintf(stderr, "idle_conns: connection closed before the answer\n");
          ++failed; --inFlight; c->state = Done; epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
          continue;
        }
        c->got += (size_t)r;
        int status = 0;
        // A full buffer also ends the reading; if its header block is still incomplete, status
        // stays 0 and counts as bad.
        if (answerComplete(c, &status) || c->got == sizeof c->buf) {
          if (status != 200) ++bad;
          c->state = Done;
          ++finished;
          --inFlight;
          // Leaves the epoll set but keeps the socket open, so the connection goes on idling.
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
        }
      }
    }
  }
  if (failed || bad) fprintf(stderr, "idle_conns: %d failed, %d answers not 200\n", failed, bad);
  printf("ready %d\n", finished);
  // A piped stdout is buffered, and the endless pause() below would keep the line from the caller.
  fflush(stdout);
  // Hold every connection until a signal ends the process.
  for (;;) pause();
}
