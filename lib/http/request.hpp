#pragma once
// A request as the server hands it to a handler.
#include "lib/base/byte_stream.hpp"
#include "lib/base/fields.hpp"
#include "lib/base/task.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/base/url_path.hpp"

#include <sys/stat.h>

#include <span>
#include <string>

namespace routegate::http {

// The request body as a stream. Implemented by the connection; reading it is what sends the
// interim "100 Continue" when the client asked for one.
class BodyReader : public ByteSource {
public:
  // False when the request declared no body (no Content-Length or 0, and not chunked).
  virtual bool hasBody() const = 0;
};

// The client's going away, as a cancellation signal. Watching a connection for it costs a
// readiness wait, so the watch starts only once a handler takes the signal.
class ClientWatch {
public:
  virtual ~ClientWatch() = default;
  // Emits terminal cancellation when the client goes away while the handler runs.
  virtual net::cancellation_slot take() = 0;
};

// A file that a handler's immediate form opened and looked at before it declined, left to the
// handler's coroutine form so that the file is opened once (as the route is chosen once).
struct HeldFile {
  UniqueFd fd;
  struct stat st {};
  std::string path;             // the path that was opened, where the handler kept it
  std::string_view contentType; // empty when not looked up
  // What it was opened for, as the handler named it: only the same names take it.
  std::string_view root;
  std::string_view name;

  bool heldFor(std::string_view r, std::string_view n) const {
    return fd && r == root && n == name;
  }
  // Closes the file, if any, and forgets it.
  void clear() {
    fd.reset();
    path.clear();
    contentType = root = name = {};
  }
};

struct Request {
  std::string method;
  std::string target;           // request-target as received
  UrlPath url;                  // path and query; for an absolute-form target, its path and query
  int version = 11;             // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string host;             // the Host field (never part of `fields`)
  Fields fields;                // canonical names
  BodyReader* body = nullptr;   // never null while a handler runs
  ClientWatch* watch = nullptr; // set while a handler runs
  std::string remoteAddress;    // "host:port" of the peer
  // The route a router's immediate pass chose and left to its coroutine pass, so that the path
  // is not matched twice: that router, and the route's number plus one.
  const void* routedBy = nullptr;
  std::size_t route = 0;
  // Filled by a file handler's immediate form as it declines, taken by its coroutine form;
  // emptied (the file closed) with the request on every way out.
  HeldFile heldFile;

  bool isHead() const { return method == "HEAD"; }
  // Starts watching for the client going away (a readiness watch, so only a handler that needs
  // it asks) and gives the slot of its signal: terminal cancellation when the client goes. An
  // unconnected slot when the request has no watch.
  net::cancellation_slot watchClientGone() const {
    return watch ? watch->take() : net::cancellation_slot();
  }
};

} // namespace routegate::http
