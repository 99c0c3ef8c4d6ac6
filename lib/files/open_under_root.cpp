#include "lib/files/open_under_root.hpp"

#include "lib/base/clean_path.hpp"

#include <boost/container/small_vector.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace routegate::files {
namespace {

class FileCategory : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "routegate.files"; }
  std::string message(int ev) const override {
    switch (static_cast<FileErrc>(ev)) {
    case FileErrc::unsafePath: return "http: invalid or unsafe file path";
    }
    return "unknown file error";
  }
};

error_code errnoCode(int e) { return {e, boost::system::system_category()}; }

// The open failed for a reason other than "does not exist" or "permission denied": if some
// prefix of `path` is not a directory, the path does not exist.
error_code mapOpenError(const std::string& path, error_code openError) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      std::string prefix = path.substr(0, next);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return openError;
      if (!S_ISDIR(st.st_mode)) return errnoCode(ENOENT);
    }
    pos = next + 1;
  }
  return openError;
}

// True when cleaning leaves `p` as it is and a clean name may follow it after a "/": no empty,
// "." or ".." element and no trailing "/".
bool isPlainDirectory(std::string_view p) {
  if (p.empty() || p.back() == '/') return false;
  std::size_t i = p.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t next = p.find('/', i);
    std::string_view element = p.substr(i, next == std::string_view::npos ? next : next - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (next == std::string_view::npos) return true;
    i = next + 1;
  }
}

} // namespace

const boost::system::error_category& fileCategory() {
  static const FileCategory category;
  return category;
}

OpenedFile openUnderRoot(std::string_view root, std::string_view name, bool keepPath) {
  OpenedFile out;
  // Cleaning drops a leading "./" of a relative root ("./static").
  const std::string_view plainRoot = root.starts_with("./") ? root.substr(2) : root;
  // The usual request: both parts are clean already, and so is the one after the other. Joined
  // here, unless kept, so that a path of any usual length costs no allocation.
  char joinedHere[512];
  std::string_view path;
  if (name.size() > 1 && name.back() != '/' && isCleanPath(name) && isPlainDirectory(plainRoot)) {
    if (!keepPath && plainRoot.size() + name.size() < sizeof joinedHere) {
      std::memcpy(joinedHere, plainRoot.data(), plainRoot.size());
      std::memcpy(joinedHere + plainRoot.size(), name.data(), name.size());
      joinedHere[plainRoot.size() + name.size()] = '\0';
      path = std::string_view(joinedHere, plainRoot.size() + name.size());
    } else {
      out.path.reserve(plainRoot.size() + name.size());
      out.path.assign(plainRoot).append(name);
      path = out.path;
    }
  } else {
    std::string clean = cleanPath(name, false).substr(1);
    std::string joined(root.empty() ? "." : root);
    if (!clean.empty()) {
      joined.push_back('/');
      joined.append(clean);
    }
    out.path = cleanFilePath(joined);
    path = out.path;
  }
  // The root comes from a request too (single-file mode): a NUL anywhere would cut the name.
  if (path.find('\0') != std::string_view::npos) {
    out.ec = FileErrc::unsafePath;
    return out;
  }
  int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC); // NUL-terminated either way
  if (fd < 0) {
    int e = errno;
    out.ec = (e == ENOENT || e == EACCES || e == EPERM)
                 ? errnoCode(e)
                 : mapOpenError(std::string(path), errnoCode(e));
    return out;
  }
  out.fd = UniqueFd(fd);
  return out;
}

FailureKind classify(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    if (ec.value() == ENOENT) return FailureKind::notFound;
    if (ec.value() == EACCES || ec.value() == EPERM) return FailureKind::forbidden;
  }
  return FailureKind::other;
}

} // namespace routegate::files
