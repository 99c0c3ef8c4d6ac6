#pragma once
// End-to-end support: the real routegate binary in a temporary working directory, and a raw
// HTTP client that speaks bytes.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace routegate::test {

struct ServiceOptions {
  // Environment of the child: exactly these variables (plus PATH). PORT is set to a free port
  // unless given here; VALHALLA_URL is left unset unless given.
  std::map<std::string, std::string> env;
  // Files to create under the working directory before start: relative path -> content. A path
  // ending in "/" makes a directory instead (its content is ignored).
  std::map<std::string, std::string> files;
  // Permission bits to apply after the files exist: relative path -> mode (files or directories).
  std::map<std::string, unsigned> modes;
  // When false, PORT is left out of the environment unless `env` gives it (port() is then 8080,
  // the service's default).
  bool setPort = true;
  // Use this working directory instead of a fresh temporary one.
  std::optional<std::filesystem::path> workDir;
  // Wait for the port to accept connections before returning.
  bool waitUntilListening = true;
  // Run this routegate binary (an installed one, say) instead of the one built.
  std::optional<std::filesystem::path> binary;
  // When the tests run as root, run the service as "nobody", so that file permissions bind as
  // they do for a deployed service. The working directory must then be reachable by others.
  bool unprivileged = false;
};

class Service {
public:
  explicit Service(ServiceOptions options = {});
  ~Service(); // kills and reaps the child, removes the temporary directory
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::filesystem::path& workDir() const { return workDir_; }
  // Everything the child wrote to standard error so far.
  std::string stderrText();
  // Waits for the child to exit (kills it after `timeout`); returns its exit status, or -1 when
  // it had to be killed. A child ended by a signal gives 128 + the signal number.
  int waitForExit(std::chrono::milliseconds timeout);
  bool running();

private:
  void spawn(const std::map<std::string, std::string>& env);
  bool waitUntilListening();
  void drainStderr();
  bool reap(bool block);

  int port_ = 0;
  int pid_ = -1;
  int exitStatus_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::filesystem::path workDir_;
  bool ownsWorkDir_ = false;
  std::string binary_;
  bool unprivileged_ = false;
};

// A port that was free a moment ago on 127.0.0.1 (bound to 0 and released).
int freePort();

struct Reply {
  std::string raw;        // every byte of the reply
  std::string statusLine; // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields; // as received, in order
  std::string body;       // de-chunked when the reply was chunked
  bool chunked = false;
  bool complete = false;  // framing ended properly (length reached, last chunk, or close-delimited)

  // First value of a field (case-insensitive name), or nullopt.
  std::optional<std::string> field(const std::string& name) const;
  int count(const std::string& name) const;
};

// A raw connection to 127.0.0.1:port.
class RawClient {
public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& bytes);
  // Reads one reply; `headRequest` when it answers a HEAD (no body follows).
  // Returns nullopt when the connection closes before a status line, or on timeout.
  std::optional<Reply> readReply(bool headRequest = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes (or timeout); returns the bytes.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed the connection (reads EOF within `timeout`).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // How a stream ended: an orderly close, a reset, or not within the time.
  enum class Ending { closed, reset, timeout };
  // Reads until the stream ends (or timeout) into `out`, telling a reset from a close.
  Ending readToEnd(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes at once with a reset (SO_LINGER of zero), as a client that vanishes does.
  void reset();
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a new connection: send, read one reply, close. The extra overloads keep an
// unqualified call from resolving to std::exchange through argument-dependent lookup.
std::optional<Reply> exchange(int port, const std::string& request, bool headRequest = false);
std::optional<Reply> exchange(int port, std::string&& request, bool headRequest = false);
std::optional<Reply> exchange(int port, const char* request, bool headRequest = false);

} // namespace routegate::test
