#include "app/web/static_site.hpp"

#include "lib/files/file_server.hpp"
#include "lib/http/error_reply.hpp"

#include <string>
#include <string_view>

namespace routegate {
namespace {

constexpr std::string_view staticRoot = "./static";
constexpr std::string_view treePrefix = "/static/";
constexpr std::string_view applicationPageName = "/index.html"; // under staticRoot

// Removes `prefix` from the start of `s`; false when `s` does not start with it.
bool stripPrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The path under the tree's root, or false when the request's path is not under the tree.
bool treePath(const http::Request& r, std::string_view& path) {
  path = r.url.path;
  std::string_view raw = r.url.rawPath;
  // A prefix written with escapes (/%73tatic/) matches the route by its decoded form only.
  return stripPrefix(path, treePrefix) && (raw.empty() || stripPrefix(raw, treePrefix));
}

// The page fallback's file: the application page for "/", else the request's own path.
std::string_view pageName(const http::Request& r) {
  return r.url.path == "/" ? applicationPageName : std::string_view(r.url.path);
}

} // namespace

Task<void> serveStaticTree(http::ResponseWriter& w, http::Request& r) {
  std::string_view path;
  // Not a coroutine of its own: `path` points into the request, which outlives the answer.
  if (!treePath(r, path)) return http::plainTextError(w, files::notFoundMessage, 404);
  return files::serveTree(w, r, staticRoot, path);
}

bool serveStaticTreeNow(http::ResponseWriter& w, http::Request& r) {
  std::string_view path;
  if (!treePath(r, path)) return http::plainTextErrorNow(w, files::notFoundMessage, 404);
  return files::serveTreeNow(w, r, staticRoot, path);
}

// The file of the request's own path under the static root. Not a coroutine of its own: the
// name is a constant or the request's path, which outlives the answer.
Task<void> servePageFallback(http::ResponseWriter& w, http::Request& r) {
  return files::serveSingleFile(w, r, staticRoot, pageName(r));
}

bool servePageFallbackNow(http::ResponseWriter& w, http::Request& r) {
  return files::serveSingleFileNow(w, r, staticRoot, pageName(r));
}

} // namespace routegate
