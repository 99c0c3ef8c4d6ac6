/*
 * Maps file extensions to media types through two tables, one keyed by the extension as written
 * and one by its lower-case form. build() stores the built-in entries first and then reads the
 * host's files, whose types pass through normaliseHostMediaType() before they are stored. The
 * order matters: globs2 entries are skipped when the extension is already in `exact_`, while
 * mime.types entries replace what is there. lookup() reads the finished table, which nothing
 * changes after build().
 */
#include "lib/files/content_types.hpp"

#include "lib/base/ascii.hpp"

#include "lib/base/fields.hpp"

#include <cstdlib>
#include <memory>

namespace routegate::files {
namespace {

// Stored without normaliseHostMediaType(), so the text types spell out their charset here. Keys
// are lower case and include the dot.
constexpr std::pair<std::string_view, std::string_view> builtInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::size_t tokenLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isToken(s.substr(i, 1)))
    ++i;
  return i;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openRead(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "re")); }

// Calls `fn` with each line of `f`, without its line feed.
template <typename Fn> void forEachLine(std::FILE* f, Fn fn) {
  // getline() allocates this buffer and may move it as it grows, so the view given to `fn` is good
  // only during that call. A last line without a line feed is delivered too.
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    fn(line);
  }
  std::free(buf);
}

} // namespace

// Validates the value step by step but returns it trimmed and in its own spelling; the lower-case
// copies serve only for comparison. "Text/Plain" thus becomes "Text/Plain; charset=utf-8".
std::optional<std::string> normaliseHostMediaType(std::string_view value) {
  std::string_view v = trimSpace(value);
  std::size_t t = tokenLength(v);
  if (t == 0 || t >= v.size() || v[t] != '/') return std::nullopt;
  std::size_t s = tokenLength(v.substr(t + 1));
  if (s == 0) return std::nullopt;
  std::string type = toLowerAscii(v.substr(0, t + 1 + s));
  std::string_view rest = v.substr(t + 1 + s);
  std::vector<std::string> names;
  bool hasCharset = false;
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = trimSpace(rest.substr(1));
    if (rest.empty()) break; // a trailing ";"
    std::size_t n = tokenLength(rest);
    if (n == 0) return std::nullopt;
    std::string name = toLowerAscii(rest.substr(0, n));
    rest = trimSpace(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimSpace(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Skips the escaped character, so an escaped quote does not end the string. A backslash at
        // the very end pushes `i` past the size, which the check below treats as unterminated.
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t m = tokenLength(rest);
      if (m == 0) return std::nullopt;
      rest.remove_prefix(m);
    }
    for (const auto& seen : names) {
      // Names are compared in lower case, so "a=1; A=2" is refused as a duplicate.
      if (seen == name) return std::nullopt;
    }
    if (name == "charset") hasCharset = true;
    names.push_back(std::move(name));
  }
  std::string out(v);
  if (type.starts_with("text/") && !hasCharset) out += "; charset=utf-8";
  return out;
}

void ContentTypeTable::setBuiltIn(std::string_view ext, std::string_view type) {
  exact_[std::string(ext)] = type;
  lower_[toLowerAscii(ext)] = type;
}

void ContentTypeTable::setFromHost(std::string_view ext, std::string_view type) {
  auto normalised = normaliseHostMediaType(type);
  // An invalid type leaves any earlier entry for the extension in place.
  if (!normalised) return;
  // Copied here before the move below; the other way round this table would get a moved-from
  // string.
  lower_[toLowerAscii(ext)] = *normalised;
  exact_[std::string(ext)] = std::move(*normalised);
}

void ContentTypeTable::readGlobs2(std::FILE* f) {
  forEachLine(f, [this](std::string_view line) {
    // weight:type:glob[:flags...]
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    std::string_view weight = line.substr(0, c1);
    if (weight.empty() || weight.front() == '#') return;
    std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = line.substr(c2 + 1);
    // In "50:image/png:*.png" `c1` is 2 and `c2` is 12, which gives the glob "*.png" and the
    // extension ".png"; flags after a third colon are cut off.
    glob = glob.substr(0, glob.find(':'));
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") return;
    // The search starts after the leading "*", so only globs that are a plain suffix get through.
    if (glob.find_first_of("?*[", 1) != std::string_view::npos) return;
    std::string_view ext = glob.substr(1);
    // Only the spelling as written is compared: "*.HTML" is still taken, and replaces the
    // lower-case entry for ".html".
    if (hasExact(ext)) return;
    setFromHost(ext, type);
  });
}

void ContentTypeTable::readMimeTypes(std::FILE* f) {
  forEachLine(f, [this](std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i]))
        ++i;
      // A "#" starts a comment only at the beginning of a word; inside one it is kept.
      if (i >= line.size() || line[i] == '#') break;
      std::size_t j = i;
      while (j < line.size() && !isSpace(line[j]))
        ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() < 2) return;
    // The first word is the type and the others its extensions, written without a dot. A later
    // line or file overrides an earlier one.
    for (std::size_t k = 1; k < words.size(); ++k) {
      std::string ext = ".";
      ext += words[k];
      setFromHost(ext, words[0]);
    }
  });
}

ContentTypeTable ContentTypeTable::build(const MimeFiles& files) {
  ContentTypeTable table;
  for (const auto& [ext, type] : builtInTypes)
    table.setBuiltIn(ext, type);
  for (const auto& path : files.globs2) {
    if (FilePtr f = openRead(path)) {
      table.readGlobs2(f.get());
      return table;
    }
  }
  for (const auto& path : files.mimeTypes) {
    if (FilePtr f = openRead(path)) table.readMimeTypes(f.get());
  }
  return table;
}

// The view points into the table's own string, so it lasts only as long as the table.
std::optional<std::string_view> ContentTypeTable::lookup(std::string_view extension) const {
  std::string key(extension);
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  if (auto it = lower_.find(toLowerAscii(extension)); it != lower_.end()) return it->second;
  return std::nullopt;
}

const MimeFiles& hostMimeFiles() {
  static const MimeFiles files{
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
       "/etc/httpd/conf/mime.types"},
  };
  return files;
}

const ContentTypeTable& contentTypes() {
  // A function-local static: built once, other first callers wait for it.
  static const ContentTypeTable table = ContentTypeTable::build(hostMimeFiles());
  return table;
}

} // namespace routegate::files
