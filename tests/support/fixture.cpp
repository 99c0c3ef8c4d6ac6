/*
 * Helpers that prepare test input, make raw answers comparable and observe a running process from
 * outside. The process helpers rely on Linux: they read /proc or the scheduler afresh on each
 * call, so a result is a snapshot that may already be outdated. The two waiting helpers therefore
 * repeat openDescriptors until the count suits them or time runs out.
 */
#include "tests/support/fixture.hpp"

#include <sched.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace routegate::test {

void writeFile(const std::filesystem::path& path, std::string_view content,
               std::optional<unsigned> mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also catches errors that show up only then,
  // such as a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  // Applied after writing, so a read-only mode such as 0400 does not get in the way of the first
  // write.
  if (mode)
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(*mode),
                                 std::filesystem::perm_options::replace);
}

std::string makeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  bool hasLength = false;
  for (const auto& [name, value] : fields) {
    out.append(name).append(": ").append(value).append("\r\n");
    std::string lower;
    for (char c : name)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "content-length" || lower == "transfer-encoding") hasLength = true;
  }
  // A framing field from the caller wins, even one that contradicts the body, so tests can build
  // malformed requests.
  if (!body.empty() && !hasLength)
    out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  out.append("\r\n").append(body);
  return out;
}

// Matches the socket inodes among the process's descriptors with the listening rows of the
// kernel's TCP tables. The result is sorted, and a port found in both tables appears once.
std::vector<int> listeningPorts(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fdDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto target = std::filesystem::read_symlink(it->path(), ec).string();
    // "socket:[12345]" has 14 characters: 8 of prefix and a closing bracket leave the 5 digits.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    // A descriptor may close between listing and readlink; without the reset that error would end
    // the loop early.
    ec.clear();
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue; // 0A: listening
      // The port is hexadecimal: "0100007F:1F90" gives 8080.
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return {ports.begin(), ports.end()};
}

std::string maskDate(std::string raw) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  for (std::size_t at = raw.find("\r\nDate: "); at != std::string::npos && at < headEnd;
       at = raw.find("\r\nDate: ", at + 2)) {
    std::size_t value = at + 8;
    std::size_t end = raw.find("\r\n", value);
    raw.replace(value, end - value, "<date>");
    // The replacement changes the length, so the end of the head moves and must be found again; a
    // "Date: " line in the body stays untouched.
    headEnd = raw.find("\r\n\r\n");
  }
  return raw;
}

// Returns -1 when the directory cannot be read. For the calling process itself, the count includes
// the descriptor used for the listing.
int openDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Returns the last count even after a timeout, so the caller must compare it with `limit`.
int waitForDescriptorsAtMost(int pid, int limit, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int n = openDescriptors(pid);
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = openDescriptors(pid);
  }
  return n;
}

// Settled means five readings in a row equal to the one before, about 20 ms without change; any
// difference restarts the count.
int settledDescriptors(int pid) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  int last = openDescriptors(pid);
  int same = 0;
  while (same < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(4ms);
    int n = openDescriptors(pid);
    same = n == last ? same + 1 : 0;
    last = n;
  }
  return last;
}

// Counts the CPUs the process may run on, not those installed, and falls back to 1.
int eventLoops(int pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

} // namespace routegate::test
