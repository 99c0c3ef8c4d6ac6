/*
 * Lists an open directory by appending to `entries` in the order readdir gives; after a failure,
 * the entries already read stay there.
 */
#include "lib/files/directory_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace routegate::files {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

error_code errnoCode(int e) { return {e, boost::system::system_category()}; }

} // namespace

error_code readDirectory(UniqueFd fd, std::vector<DirEntry>& entries) {
  DIR* raw = ::fdopendir(fd.get());
  if (raw == nullptr) return errnoCode(errno);
  // Only after fdopendir succeeds; until then `fd` still closes the descriptor on return.
  fd.release(); // closedir closes it now
  std::unique_ptr<DIR, DirCloser> dir(raw);
  while (true) {
    // readdir returns null both at the end and on failure, so only a freshly cleared errno tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return errnoCode(errno);
      return {};
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type. An entry whose fstatat fails is listed as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
}

} // namespace routegate::files
