/*
 * Starts the service binary as a child process, waits until it listens, and collects its standard
 * error and exit status; the port probes used for this are here too. The constructor prepares the
 * directory, files and environment, then spawns the child and, if a port it picked itself fails,
 * tries again with another. The child's end is noticed through reap, which stores the result in
 * exitStatus_, where -1 means not yet ended. Standard error arrives on a non-blocking pipe that
 * drainStderr empties into stderr_; the wait loops call it each turn, because a child facing a
 * full pipe would block.
 */
#include "tests/support/service.hpp"

#include <grp.h>

#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace routegate::test {
namespace {

using Clock = std::chrono::steady_clock;

// The limit for one start attempt, not for all retries together.
constexpr auto listenWait = std::chrono::seconds(10);
constexpr const char* defaultPort = "8080"; // the service's own default

// Mirrors PORT as text: "" gives 8080 and "9000" gives 9000, while "80x" and "70000" give 0, a
// port canConnect refuses.
int portNumber(const std::string& text) {
  if (text.empty()) return std::atoi(defaultPort);
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return (*end == '\0' && v >= 0 && v <= 65535) ? static_cast<int>(v) : 0;
}

} // namespace

bool canConnect(int port) {
  if (port <= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

// An ephemeral port from the kernel can collide with the local port of an outgoing connection
// (many sit in TIME_WAIT after a relay test or a benchmark), so candidates come from below the
// usual ephemeral range first, and are bound the way the service binds.
bool bindsAsTheServiceWould(int port) {
  // With IPV6_V6ONLY off, one socket covers IPv4 and IPv6. Where IPv6 sockets cannot be made,
  // every candidate fails and freePort falls back to asking the kernel.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

} // namespace

// Tries up to 64 random candidates before the fallback. The port is not reserved: another process
// can take it before the caller binds, which is why the Service constructor retries.
int freePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(20000, 32000);
  for (int i = 0; i < 64; ++i) {
    int p = candidates(random);
    if (bindsAsTheServiceWould(p) && !canConnect(p)) return p;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool portIsFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bind the way the service does (every address); no SO_REUSEADDR, so a listener anywhere on
  // the port makes this fail.
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  // The bind alone can miss an IPv4 listener where the system makes IPv6 sockets v6-only by
  // default; the connect finds one on loopback.
  return rc == 0 && !canConnect(port);
}

Service::Service(ServiceOptions options) {
  binary_ = options.binary ? options.binary->string() : std::string(ROUTEGATE_BINARY);
  unprivileged_ = options.unprivileged;
  // A directory supplied by the caller is left in place by the destructor; only one made here is
  // owned and removed.
  if (options.workDir) {
    workDir_ = *options.workDir;
    std::filesystem::create_directories(workDir_);
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "routegate-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in `tmpl` itself and creates the directory with mode 0700.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    workDir_ = tmpl;
    ownsWorkDir_ = true;
  }
  for (const auto& [rel, content] : options.files) {
    if (!rel.empty() && rel.back() == '/')
      std::filesystem::create_directories(workDir_ / rel);
    else
      writeFile(workDir_ / rel, content);
  }
  // Applied after the files are written, since a mode that forbids writing could otherwise stop
  // their creation.
  for (const auto& [rel, mode] : options.modes)
    std::filesystem::permissions(workDir_ / rel, static_cast<std::filesystem::perms>(mode),
                                 std::filesystem::perm_options::replace);

  auto env = options.env;
  if (!env.count("PATH")) {
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
  }
  if (options.setPort && !env.count("PORT")) env["PORT"] = std::to_string(freePort());
  auto it = env.find("PORT");
  // Taken from the final environment, so port() also follows a PORT given by the test.
  port_ = it == env.end() ? std::atoi(defaultPort) : portNumber(it->second);

  // A port we picked can be taken by someone else before the child binds it: pick another.
  const bool portIsOurs = options.setPort && !options.env.count("PORT");
  // At most five starts (attempts 0 to 4). A retry needs a port picked here and a child that has
  // exited, the picture of a lost race for the port; a child still running or a port fixed by the
  // test is reported as a failure at once.
  for (int attempt = 0;; ++attempt) {
    spawn(env);
    if (!options.waitUntilListening) break;
    if (waitUntilListening()) break;
    if (!portIsOurs || running() || attempt == 4) {
      ADD_FAILURE() << "routegate is not listening on port " << port_
                    << (running() ? " (still running)" : " (exited)") << "; stderr:\n"
                    << stderrText();
      break;
    }
    // The child is already reaped here, so this returns without waiting.
    waitForExit(std::chrono::seconds(1));
    ::close(stderrFd_);
    stderrFd_ = -1;
    stderr_.clear();
    // Must go back to -1: otherwise reap would report the next child as ended without asking the
    // kernel.
    exitStatus_ = -1;
    port_ = freePort();
    env["PORT"] = std::to_string(port_);
  }
}

void Service::spawn(const std::map<std::string, std::string>& env) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env)
    envStrings.push_back(k + "=" + v);
  // Points into the strings of envStrings, so it is filled only once that vector is complete; a
  // later push_back could move them.
  std::vector<char*> envp;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = binary_;
  char* argv[] = {binary.data(), nullptr};
  std::string dir = workDir_.string();

  // Both ends close on exec, but the copy dup2 puts on descriptor 2 does not carry the flag. The
  // service thus keeps its standard error and no stray pipe end.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // Only root can switch users; without it the child runs as the user of the tests.
  const bool dropPrivileges = unprivileged_ && ::geteuid() == 0;
  constexpr uid_t nobody = 65534;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (devNull >= 0) ::close(devNull);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (dropPrivileges) {
      // Groups go first, because after setuid the process may no longer change them. The exit
      // codes tell the failed step: 125 privileges, 126 chdir, 127 exec.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
        ::_exit(125);
    }
    // Runs after the switch of user, so the directory must be reachable by "nobody". A relative
    // binary path would be resolved from here.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
    }
    ::dup2(pipeFds[1], 2);
    // Default signal dispositions and an empty mask, whatever the test runner set.
    sigset_t none;
    // A blocked mask and ignored signals survive execve, unlike handlers, so they have to be reset
    // by hand.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent then drops its copy of the write end; while it held one, reading the pipe could
  // never give end of file.
  pid_ = pid;
  ::close(pipeFds[1]);
  if (devNull >= 0) ::close(devNull);
  stderrFd_ = pipeFds[0];
  ::fcntl(stderrFd_, F_SETFL, ::fcntl(stderrFd_, F_GETFL) | O_NONBLOCK);
}

bool Service::waitUntilListening() {
  auto deadline = Clock::now() + listenWait;
  while (Clock::now() < deadline) {
    drainStderr();
    // The child itself must hold the listener: a connection to the port could otherwise reach
    // another test's service that took the port first.
    if (canConnect(port_)) {
      // If another process owns the port, the loop goes on until our child exits or time runs out.
      std::vector<int> ports = listeningPorts(pid_);
      if (std::find(ports.begin(), ports.end(), port_) != ports.end()) return true;
    }
    // Ends the wait early when the child dies, for instance because it could not bind.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Service::~Service() {
  // Kills only a child not yet reaped, as a reaped pid may already belong to another process. The
  // blocking reap afterwards leaves no zombie.
  if (pid_ > 0 && exitStatus_ < 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
  if (ownsWorkDir_) {
    // Errors are collected here because an exception must not leave a destructor.
    std::error_code ec;
    // Tests may have taken permissions away; give them back so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(workDir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(workDir_, ec);
  }
}

void Service::drainStderr() {
  if (stderrFd_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    if (n > 0) {
      stderr_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) { // every writer is gone
      ::close(stderrFd_);
      stderrFd_ = -1;
    }
    // Usually EAGAIN: the pipe is empty for now and stays open for the next call.
    return;
  }
}

std::string Service::stderrText() {
  drainStderr();
  return stderr_;
}

// True once the child has ended and its status is stored. The stored value answers later calls,
// since a pid can be waited for only once. With `block` false it merely polls.
bool Service::reap(bool block) {
  if (pid_ <= 0) return false;
  if (exitStatus_ >= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // WNOHANG gives 0 while the child is still running.
  if (r != pid_) return false;
  // Exit code 3 gives 3 and SIGKILL (9) gives 137. Neither form is negative, which keeps -1 free
  // for "not ended".
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Not a pure query: it reaps a child that has ended and records its status.
bool Service::running() { return pid_ > 0 && !reap(false); }

int Service::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    // Checked after a reap, so a child that has already exited gives its status even with a zero
    // timeout.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(true);
      drainStderr();
      return -1;
    }
    drainStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Picks up what the child wrote between the last drain and its exit.
  drainStderr();
  return exitStatus_;
}

} // namespace routegate::test
