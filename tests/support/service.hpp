#pragma once
// End-to-end support: the real routegate binary in a temporary working directory. The raw
// client that talks to it comes along.
#include "tests/support/raw_client.hpp"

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

} // namespace routegate::test
