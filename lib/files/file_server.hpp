#pragma once
// The file-serving facility: a directory tree with canonical redirects, or one named file.
// Conditional and range requests, content types, directory listings and the error replies.
#include "lib/http/request.hpp"
#include "lib/http/response_writer.hpp"

#include <string_view>

namespace routegate::files {

inline constexpr std::string_view notFoundMessage = "404 page not found";
inline constexpr std::string_view forbiddenMessage = "403 Forbidden";
inline constexpr std::string_view internalErrorMessage = "500 Internal Server Error";
inline constexpr std::string_view invalidUrlPathMessage = "invalid URL path";
inline constexpr std::string_view traverseNonDirectoryMessage =
    "http: attempting to traverse a non-directory";
inline constexpr std::string_view seekerCantSeekMessage = "seeker can't seek";
inline constexpr std::string_view readDirectoryErrorMessage = "Error reading directory";
inline constexpr std::string_view indexFileName = "index.html";

// Tree mode: `path` is the request's decoded path with the tree's prefix taken off; it is
// looked up under `root` after lexical cleaning, with redirects to canonical paths. `root` and
// `path` outlive the answer (a constant, the request).
Task<void> serveTree(http::ResponseWriter& w, http::Request& r, std::string_view root,
                     std::string_view path);

// serveTree() where it needs no wait (a regular file's answer without a body, or with one
// small enough to go out with the header): true when it answered; false, with nothing written,
// for the others (http::ImmediateHandler). What it opened for those it leaves in
// `r.heldFile`, where serveTree() for the same root and path takes it.
bool serveTreeNow(http::ResponseWriter& w, http::Request& r, std::string_view root,
                  std::string_view path);

// Single-file mode: serves `fileName` for the request's own path, without canonical redirects.
// A request path with a ".." element (split at "/" and "\") is refused with a 400.
Task<void> serveSingleFile(http::ResponseWriter& w, http::Request& r, std::string_view fileName);
// The same for the file `name` (a "/" and the rest) under `root`, both outliving the answer.
Task<void> serveSingleFile(http::ResponseWriter& w, http::Request& r, std::string_view root,
                           std::string_view name);

// serveSingleFile(w, r, root, name) where it needs no wait, as serveTreeNow().
bool serveSingleFileNow(http::ResponseWriter& w, http::Request& r, std::string_view root,
                        std::string_view name);

// The facility's error replies: drops "Cache-Control", "Content-Encoding", "Etag" and
// "Last-Modified", then writes the plain-text error reply.
Task<void> fileErrorReply(http::ResponseWriter& w, std::string_view message, int status);

// True when `path` holds an element ".." between "/" or "\" separators.
bool containsDotDot(std::string_view path);

} // namespace routegate::files
