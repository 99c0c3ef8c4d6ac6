// loadEnvFile: reads .env whole, parses it, then sets what the environment does not hold yet.
#include "app/web/env_file.hpp"

#include "lib/base/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace routegate {

namespace {

EnvError systemError(std::string_view what, const std::string& path, int err) {
  return {std::string(what) + " " + path + ": " + std::generic_category().message(err)};
}

std::optional<EnvError> readWhole(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno); // a directory fails here with EISDIR
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::unordered_set<std::string> presentNames() {
  std::unordered_set<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
}

} // namespace

std::optional<EnvError> loadEnvFile(const std::string& path) {
  std::variant<EnvTable, EnvError> parsed;
  {
    // readWhole closes the file before it returns, so nothing is applied while it is open.
    std::string bytes;
    if (auto err = readWhole(path, bytes)) return err;
    parsed = parseEnvFile(bytes);
  }
  if (auto* err = std::get_if<EnvError>(&parsed)) return std::move(*err);
  const auto& table = std::get<EnvTable>(parsed);

  const auto present = presentNames();
  std::vector<const std::string*> applied;
  for (const auto& [name, value] : table) {
    if (name.empty() || value.find('\0') != std::string::npos || present.count(name)) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      int err = errno;
      // Keep the load all or nothing even when the environment runs out of memory.
      for (const std::string* n : applied)
        ::unsetenv(n->c_str());
      return EnvError{"setenv " + name + ": " + std::generic_category().message(err)};
    }
    applied.push_back(&name);
  }
  return std::nullopt;
}

} // namespace routegate
