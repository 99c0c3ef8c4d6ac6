#pragma once
// The HTML listing of a directory without an index file.
#include <string>
#include <string_view>
#include <vector>

namespace routegate::files {

inline constexpr std::string_view listingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
inline constexpr std::string_view listingTail = "</pre>\n";

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// Appends one entry's line: <a href="link">shown name</a> and a line feed. The link is the name
// (with "/" for a directory) percent-encoded, with "./" before a name holding ":" so that it is
// not read as a scheme; the name is shown with & < > " ' as character references.
void appendListingLine(std::string& out, const DirEntry& entry);

// Sorts entries bytewise by name.
void sortEntries(std::vector<DirEntry>& entries);

} // namespace routegate::files
