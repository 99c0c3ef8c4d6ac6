#pragma once
// File extension -> media type: built-in entries, then the host's MIME files.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace routegate::files {

// Host files to read; the service uses hostMimeFiles(), tests their own.
struct MimeFiles {
  // XDG shared MIME-info globs2 files: the first that opens is read, and only it.
  std::vector<std::string> globs2;
  // mime.types files: read, each that opens, only when no globs2 file opened.
  std::vector<std::string> mimeTypes;
};

const MimeFiles& hostMimeFiles();

class ContentTypeTable {
public:
  static ContentTypeTable build(const MimeFiles& files);

  // Tries the extension (with its dot) as written, then lower-cased.
  std::optional<std::string_view> lookup(std::string_view extension) const;

private:
  void setBuiltIn(std::string_view ext, std::string_view type);
  // From a host file: validated, completed with a charset for text/, stored under both forms.
  void setFromHost(std::string_view ext, std::string_view type);
  bool hasExact(std::string_view ext) const { return exact_.count(std::string(ext)) != 0; }
  void readGlobs2(std::FILE* f);
  void readMimeTypes(std::FILE* f);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The process's table over the host files, built on first use (concurrent callers wait).
const ContentTypeTable& contentTypes();

// The media type with parameters, normalised for storage ("text/" types get charset=utf-8
// unless they name a charset); nullopt when `value` is not a valid media type.
std::optional<std::string> normaliseHostMediaType(std::string_view value);

} // namespace routegate::files
