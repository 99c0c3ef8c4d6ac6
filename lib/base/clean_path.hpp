#pragma once
// Lexical cleaning of slash-separated paths.
#include <string>
#include <string_view>

namespace routegate {

// The shortest equivalent of `path`, judged by its text alone: the result starts with "/", runs
// of "/" become one, "." elements are dropped, ".." drops the element before it (and is dropped
// at the root). With keepTrailingSlash a trailing "/" of the input survives; without it the
// result never ends in "/" except for "/" itself. An empty path becomes "/".
std::string cleanPath(std::string_view path, bool keepTrailingSlash);

// True when cleanPath(path, true) would give `path` back unchanged: spares the copy for the
// paths of most requests.
bool isCleanPath(std::string_view path);

// The same cleaning for a file-system path, which may be relative: there a leading ".." has
// nothing before it to drop and stays, and nothing at all is "." rather than "/". No trailing
// slash survives.
std::string cleanFilePath(std::string_view path);

} // namespace routegate
