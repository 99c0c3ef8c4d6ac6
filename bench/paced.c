/* The light clients of the burst row: CONNS keep-alive connections to a loopback server, each
 * sending GET PATH every INTERVAL_MS milliseconds at a fixed rate (staggered over the interval),
 * one request in flight per connection. A request that is due while the previous answer has not
 * come back waits for it, and its latency still counts from when it was due, so a stalled server
 * shows up in the figures instead of slowing the clients down.
 *
 * The connections stay open for the whole run; measuring windows are opened and closed through
 * lines on stdin, so the same connections (wherever the server has placed them) are measured alone
 * and then beside other load:
 *   mark NAME   ends the open window, if any (prints its line), and opens window NAME
 *   stop        ends the open window
 *   end         ends the open window and exits (so does the end of stdin)
 * Each closed window prints one line: "window NAME requests N p50_us P p99_us P max_us M errors E".
 * "ready" is printed once every connection has had its first answer.
 *
 * Bounded: at most 1,000 connections, at most MAX_SECONDS of running (600 at most), loopback
 * addresses only (127.0.0.0/8).
 *
 * Usage: paced HOST PORT CONNS INTERVAL_MS PATH MAX_SECONDS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { maxConns = 1000, maxSeconds = 600, bufSize = 1 << 16, maxSamples = 4 << 20 };

struct Conn {
  int fd;
  int busy;           /* a request is in flight */
  int64_t due;        /* when the next request is due (ns) */
  int64_t sentDue;    /* when the request in flight was due */
  size_t have;        /* bytes of the header in buf */
  int headerDone;     /* the header is read; left is then the body bytes still to come */
  long long left;
  int status;
  int answered;       /* answers so far */
  char buf[bufSize];
};

static struct Conn *conns;
static int nConns;
static char request[512];
static size_t requestLen;
static int64_t interval;

static int64_t *samples;
static size_t nSamples;
static long errors;
static char window[256];
static int windowOpen;

static int64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int cmp(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return x < y ? -1 : x > y;
}

static void closeWindow(void) {
  if (!windowOpen)
    return;
  double p50 = 0, p99 = 0, mx = 0;
  if (nSamples > 0) {
    qsort(samples, nSamples, sizeof samples[0], cmp);
    p50 = samples[(nSamples - 1) / 2] / 1e3;
    p99 = samples[(size_t)((nSamples - 1) * 0.99)] / 1e3;
    mx = samples[nSamples - 1] / 1e3;
  }
  printf("window %s requests %zu p50_us %.0f p99_us %.0f max_us %.0f errors %ld\n", window, nSamples, p50, p99, mx,
         errors);
  fflush(stdout);
  windowOpen = 0;
}

static void openWindow(const char *name) {
  closeWindow();
  snprintf(window, sizeof window, "%s", name);
  nSamples = 0;
  errors = 0;
  windowOpen = 1;
}

static void fail(struct Conn *c, const char *why) {
  fprintf(stderr, "paced: connection %d: %s\n", (int)(c - conns), why);
  if (windowOpen)
    errors++;
  close(c->fd);
  c->fd = -1;
}

/* late: the request waited for the previous answer, so its latency counts from when it was due;
 * otherwise from now (the loop's own wake-up delay is not the server's). */
static void sendRequest(struct Conn *c, int late) {
  int64_t t = now();
  ssize_t n = send(c->fd, request, requestLen, MSG_NOSIGNAL);
  if (n != (ssize_t)requestLen) {
    fail(c, "send failed");
    return;
  }
  c->busy = 1;
  c->sentDue = late && c->due < t ? c->due : t;
  c->due += interval;
  c->have = 0;
  c->headerDone = 0;
}

/* Reads the answer's header once it is in: its status, and from Content-Length (the servers
 * answer these requests with one) how many body bytes are still to come. */
static int parseHeader(struct Conn *c) {
  char *end = memmem(c->buf, c->have, "\r\n\r\n", 4);
  if (!end)
    return c->have < bufSize ? 0 : -1;
  size_t headerLen = (size_t)(end - c->buf) + 4;
  if (c->have < 12 || memcmp(c->buf, "HTTP/1.1 ", 9) != 0)
    return -1;
  c->status = atoi(c->buf + 9);
  long long length = -1;
  for (char *p = memchr(c->buf, '\n', headerLen); p && p < end; p = memchr(p + 1, '\n', (size_t)(end - p))) {
    if (strncasecmp(p + 1, "content-length:", 15) == 0)
      length = atoll(p + 16);
  }
  if (length < 0)
    return -1;
  c->headerDone = 1;
  c->left = length - (long long)(c->have - headerLen);
  return 0;
}

static void onReadable(struct Conn *c, int64_t t) {
  for (;;) {
    /* The header is kept until it is read; body bytes are only counted. */
    char *dst = c->headerDone ? c->buf : c->buf + c->have;
    size_t room = c->headerDone ? bufSize : bufSize - c->have;
    ssize_t n = recv(c->fd, dst, room, 0);
    if (n == 0) {
      fail(c, "closed by the server");
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        fail(c, "recv failed");
      return;
    }
    if (!c->busy) {
      fail(c, "bytes without a request");
      return;
    }
    if (!c->headerDone) {
      c->have += (size_t)n;
      if (parseHeader(c) < 0) {
        fail(c, "unreadable answer");
        return;
      }
      if (!c->headerDone)
        continue;
    } else {
      c->left -= n;
    }
    if (c->left > 0)
      continue;
    if (c->left < 0) {
      fail(c, "more bytes than the answer holds");
      return;
    }
    c->busy = 0;
    c->answered++;
    if (windowOpen) {
      if (c->status != 200)
        errors++;
      else if (nSamples < maxSamples)
        samples[nSamples++] = t - c->sentDue;
    }
    if (c->due <= t)
      sendRequest(c, 1);
    return;
  }
}

static int onCommand(void) {
  static char line[256];
  static size_t len;
  for (;;) {
    ssize_t n = read(0, line + len, sizeof line - 1 - len);
    if (n == 0)
      return -1;
    if (n < 0)
      return errno == EAGAIN ? 0 : -1;
    len += (size_t)n;
    char *nl;
    while ((nl = memchr(line, '\n', len))) {
      *nl = 0;
      if (strncmp(line, "mark ", 5) == 0)
        openWindow(line + 5);
      else if (strcmp(line, "stop") == 0)
        closeWindow();
      else if (strcmp(line, "end") == 0)
        return -1;
      len -= (size_t)(nl + 1 - line);
      memmove(line, nl + 1, len);
    }
    if (len == sizeof line - 1)
      len = 0;
  }
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: paced HOST PORT CONNS INTERVAL_MS PATH MAX_SECONDS\n");
    return 2;
  }
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "paced: %s is not a loopback address\n", argv[1]);
    return 2;
  }
  nConns = atoi(argv[3]);
  int ms = atoi(argv[4]);
  int seconds = atoi(argv[6]);
  if (nConns < 1 || nConns > maxConns || ms < 1 || ms > 10000 || seconds < 1 || seconds > maxSeconds ||
      strlen(argv[5]) > 200 || argv[5][0] != '/') {
    fprintf(stderr, "paced: CONNS 1-%d, INTERVAL_MS 1-10000, MAX_SECONDS 1-%d, PATH from /\n", maxConns, maxSeconds);
    return 2;
  }
  interval = (int64_t)ms * 1000000;
  requestLen = (size_t)snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s:%s\r\n\r\n", argv[5], argv[1],
                                argv[2]);
  conns = calloc((size_t)nConns, sizeof *conns);
  samples = malloc(sizeof *samples * maxSamples);
  if (!conns || !samples)
    return 1;

  int ep = epoll_create1(0);
  int64_t start = now(), deadline = start + (int64_t)seconds * 1000000000;
  for (int i = 0; i < nConns; i++) {
    struct Conn *c = &conns[i];
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      perror("paced: connect");
      return 1;
    }
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(c->fd, F_SETFL, O_NONBLOCK);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->due = start + interval * i / nConns;
  }
  fcntl(0, F_SETFL, O_NONBLOCK);
  struct epoll_event stdinEv = {.events = EPOLLIN, .data.ptr = NULL};
  int haveStdin = epoll_ctl(ep, EPOLL_CTL_ADD, 0, &stdinEv) == 0;
  int ready = 0;

  for (;;) {
    int64_t t = now();
    if (t >= deadline) {
      fprintf(stderr, "paced: %d s are up\n", seconds);
      break;
    }
    int64_t next = deadline, alive = 0;
    for (int i = 0; i < nConns; i++) {
      struct Conn *c = &conns[i];
      if (c->fd < 0)
        continue;
      alive++;
      if (!c->busy && c->due <= t)
        sendRequest(c, 0);
      if (c->fd >= 0 && !c->busy && c->due < next)
        next = c->due;
    }
    if (alive == 0) {
      fprintf(stderr, "paced: every connection failed\n");
      closeWindow();
      return 1;
    }
    if (!ready) {
      int all = 1;
      for (int i = 0; i < nConns; i++)
        all &= conns[i].fd < 0 || conns[i].answered > 0;
      if (all) {
        printf("ready\n");
        fflush(stdout);
        ready = 1;
      }
    }
    int64_t wait = next > t ? next - t : 0;
    struct timespec timeout = {.tv_sec = wait / 1000000000, .tv_nsec = wait % 1000000000};
    struct epoll_event evs[64];
    int n = epoll_pwait2(ep, evs, 64, &timeout, NULL);
    t = now();
    for (int k = 0; k < n; k++) {
      if (evs[k].data.ptr == NULL) {
        if (onCommand() < 0) {
          closeWindow();
          return 0;
        }
        continue;
      }
      struct Conn *c = evs[k].data.ptr;
      if (c->fd >= 0)
        onReadable(c, t);
    }
    (void)haveStdin;
  }
  closeWindow();
  return 0;
}
