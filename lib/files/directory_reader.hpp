#pragma once
// Reading every entry of an open directory.
#include "lib/base/task.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/files/listing.hpp"

#include <vector>

namespace routegate::files {

// Every entry except "." and ".."; `fd` is consumed and closed. A symbolic link is not a
// directory here, whatever it points to.
error_code readDirectory(UniqueFd fd, std::vector<DirEntry>& entries);

} // namespace routegate::files
