#pragma once
// Opening a slash-separated name under a root directory without ever leaving it lexically.
#include "lib/base/task.hpp"
#include "lib/base/unique_fd.hpp"

#include <string>
#include <string_view>

namespace routegate::files {

enum class FileErrc {
  unsafePath = 1, // "http: invalid or unsafe file path"
};
const boost::system::error_category& fileCategory();
// The name boost::system looks up (by argument) to turn the enum into an error_code.
// NOLINTNEXTLINE(readability-identifier-naming)
inline error_code make_error_code(FileErrc e) { return {static_cast<int>(e), fileCategory()}; }

struct OpenedFile {
  UniqueFd fd;
  // The joined, cleaned path that was opened. Without `keepPath`, empty where it is the root and
  // the name side by side (the usual request), whose last element is then the name's.
  std::string path;
  error_code ec;
};

// Cleans `name` as an absolute path (no "..", "." or empty element survives), joins it to
// `root`, cleans the result and opens it read-only. A path that runs through a non-directory
// fails as "does not exist".
OpenedFile openUnderRoot(std::string_view root, std::string_view name, bool keepPath = true);

// How an open or metadata failure is answered.
enum class FailureKind { notFound, forbidden, other };
FailureKind classify(const error_code& ec);

} // namespace routegate::files

template <>
struct boost::system::is_error_code_enum<routegate::files::FileErrc> : std::true_type {};
