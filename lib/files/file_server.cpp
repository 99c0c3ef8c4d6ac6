#include "lib/files/file_server.hpp"

#include "lib/base/block_pool.hpp"
#include "lib/base/clean_path.hpp"
#include "lib/base/http_date.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sniff.hpp"
#include "lib/base/url_path.hpp"
#include "lib/files/content_types.hpp"
#include "lib/files/directory_reader.hpp"
#include "lib/files/multipart.hpp"
#include "lib/files/open_under_root.hpp"
#include "lib/files/preconditions.hpp"
#include "lib/files/ranges.hpp"
#include "lib/http/error_reply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace routegate::files {
namespace {

constexpr std::string_view indexSuffix = "/index.html";

// What the facility's error replies drop first.
void eraseForError(http::ResponseWriter& w) {
  Fields& h = w.header();
  h.erase("Cache-Control");
  h.erase("Content-Encoding");
  h.erase("Etag");
  h.erase("Last-Modified");
}
constexpr std::size_t listingPieceSize = 16 * 1024;

// Text a target borrows (from the request, or a constant: both outlive the answer), or owns
// when it had to be made, so that the usual request copies nothing.
struct Text {
  std::string owned;
  std::string_view borrowed; // when data() is set
  static Text borrow(std::string_view s) { return {{}, s.data() ? s : std::string_view("")}; }
  static Text own(std::string s) { return {std::move(s), {}}; }
  std::string_view view() const { return borrowed.data() ? borrowed : std::string_view(owned); }
};

struct Target {
  std::string_view root;
  Text name; // lookup name under root
  bool canonicalRedirects;
  Text requestPath;
  std::string_view asked; // the name as the caller gave it: a held file's key, with the root

  std::string_view lookupName() const { return name.view(); }
};

ModTime modTimeOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec),
          !(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)};
}

// The last element, trailing slashes ignored: "" gives ".", slashes only give "/".
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path element as a relative reference: escaped so that a name holding "?", "#", spaces or
// control bytes still leads back to itself and cannot break the header block, and after "./"
// when a ":" would make it read as a scheme.
std::string relativeElement(std::string_view element) {
  std::string escaped = escapePath(element);
  return escaped.find(':') == std::string::npos ? escaped : "./" + escaped;
}

// Writes no body, so that it needs no coroutine: the caller's frame keeps none of its temporaries.
void redirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.url.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.url.rawQuery);
  }
  w.header().set("Location", std::move(target));
  w.writeHeader(301);
}

Task<void> openFailure(http::ResponseWriter& w, const error_code& ec) {
  switch (classify(ec)) {
  case FailureKind::notFound: co_await fileErrorReply(w, notFoundMessage, 404); break;
  case FailureKind::forbidden: co_await fileErrorReply(w, forbiddenMessage, 403); break;
  case FailureKind::other: co_await fileErrorReply(w, internalErrorMessage, 500); break;
  }
}

void writeNotModified(http::ResponseWriter& w) {
  Fields& h = w.header();
  h.erase("Content-Type");
  h.erase("Content-Length");
  h.erase("Content-Encoding");
  w.writeHeader(304);
}

Task<void> serveDirectory(http::ResponseWriter& w, const http::Request& r, UniqueFd fd,
                          const struct stat& st) {
  ModTime mt = modTimeOf(st);
  if (notModifiedSince(r.method, r.fields, mt)) {
    writeNotModified(w);
    co_return;
  }
  Fields& h = w.header();
  if (mt.set)
    h.set("Last-Modified", formatHttpDateText(static_cast<std::time_t>(mt.seconds)).view());
  std::vector<DirEntry> entries;
  if (error_code ec = readDirectory(std::move(fd), entries)) {
    logLine("http: error reading directory: " + ec.message());
    // This reply keeps the directory's "Last-Modified".
    co_await http::plainTextError(w, readDirectoryErrorMessage, 500);
    co_return;
  }
  sortEntries(entries);
  h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  std::string piece;
  piece.reserve(listingPieceSize + 1024);
  piece += listingHead;
  for (const auto& e : entries) {
    appendListingLine(piece, e);
    if (piece.size() >= listingPieceSize) {
      if (co_await w.write(piece)) co_return;
      piece.clear();
    }
  }
  piece += listingTail;
  co_await w.write(piece);
}

// True when the bytes could not be sent: the answer is then cut off, not finished as if whole.
// (Checked inline by the callers: one coroutine frame less per file answer.)
bool failedSend(http::ResponseWriter& w, const error_code& ec) {
  if (ec) w.abort();
  return static_cast<bool>(ec);
}

// The type sniffed from the file's first bytes; nullopt for a file that cannot be read at an
// offset. pread leaves the file offset alone, so there is nothing to rewind: such a file (a pipe)
// is what cannot seek back. Kept out of the coroutines so that their frames stay small.
std::optional<std::string_view> sniffFile(int fd) {
  char buf[sniffLength];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0 && errno == ESPIPE) return std::nullopt;
  return sniffContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

Task<void> serveMultipart(http::ResponseWriter& w, const http::Request& r, int fd,
                          std::uint64_t size, std::string_view contentType,
                          std::vector<ByteRange> ranges) {
  auto boundary = randomBoundary();
  if (!boundary) {
    co_await fileErrorReply(w, internalErrorMessage, 500);
    co_return;
  }
  MultipartFraming framing(*boundary, contentType, size);
  Fields& h = w.header();
  h.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  h.set("Content-Length", std::to_string(framing.bodyLength(ranges)));
  w.writeHeader(206);
  if (r.isHead()) co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (co_await w.write(framing.partHeader(ranges[i], i == 0))) co_return;
    if (ranges[i].length > 0 &&
        failedSend(w, co_await w.sendFile(fd, ranges[i].start, ranges[i].length)))
      co_return;
  }
  co_await w.write(framing.closing());
}

// What a file's answer comes to, decided before anything is written.
struct ContentPlan {
  enum class Outcome {
    notModified,        // 304
    preconditionFailed, // 412
    unreadable,         // no type, and the file cannot be read at an offset: 500
    badRange,           // 416 "invalid range"
    noOverlap,          // 416 "failed to overlap"
    whole,              // 200 with the file
    oneRange,           // 206 with one range
    multipart,          // 206 with several
  };
  Outcome outcome = Outcome::whole;
  ModTime modTime;
  std::string_view contentType;
  std::uint64_t size = 0;
  std::vector<ByteRange> ranges;
};

// `knownType`: the file's content type when it was found before (by the immediate form).
ContentPlan planContent(const http::Request& r, int fd, const struct stat& st,
                        std::string_view name, std::string_view knownType = {}) {
  using Outcome = ContentPlan::Outcome;
  ContentPlan p;
  p.modTime = modTimeOf(st);
  PreconditionResult pre = evaluatePreconditions(r.method, r.fields, p.modTime);
  if (pre.outcome == Precondition::notModified) {
    p.outcome = Outcome::notModified;
    return p;
  }
  if (pre.outcome == Precondition::preconditionFailed) {
    p.outcome = Outcome::preconditionFailed;
    return p;
  }
  std::optional<std::string_view> contentType;
  if (!knownType.empty()) contentType = knownType;
  auto dot = name.rfind('.');
  if (!contentType && dot != std::string_view::npos)
    contentType = contentTypes().lookup(name.substr(dot));
  if (!contentType) contentType = sniffFile(fd);
  if (!contentType) {
    p.outcome = Outcome::unreadable;
    return p;
  }
  p.contentType = *contentType;
  p.size = static_cast<std::uint64_t>(st.st_size);
  if (std::string_view range = r.fields.get("Range"); !range.empty() && pre.rangeStands) {
    RangeSpec parsed = parseRange(range, p.size);
    if (parsed.status == RangeStatus::invalid) {
      p.outcome = Outcome::badRange;
      return p;
    }
    if (parsed.status == RangeStatus::noOverlap) {
      p.outcome = Outcome::noOverlap;
      return p;
    }
    p.ranges = std::move(parsed.ranges);
    // Never send more than the file holds, however the ranges overlap.
    if (totalLength(p.ranges) > p.size) p.ranges.clear();
  }
  p.outcome = p.ranges.empty()       ? Outcome::whole
              : p.ranges.size() == 1 ? Outcome::oneRange
                                     : Outcome::multipart;
  return p;
}

// The fields and status of the planned answer, all of them but a multipart's and the errors'
// own (their replies write those).
void writeContentHeader(http::ResponseWriter& w, const ContentPlan& p) {
  using Outcome = ContentPlan::Outcome;
  Fields& h = w.header();
  if (p.modTime.set)
    h.set("Last-Modified", formatHttpDateText(static_cast<std::time_t>(p.modTime.seconds)).view());
  switch (p.outcome) {
  case Outcome::notModified: writeNotModified(w); return;
  case Outcome::preconditionFailed: w.writeHeader(412); return;
  case Outcome::unreadable: return;
  case Outcome::badRange: h.set("Content-Type", p.contentType); return;
  case Outcome::noOverlap:
    h.set("Content-Type", p.contentType);
    h.set("Content-Range", "bytes */" + std::to_string(p.size));
    return;
  case Outcome::whole:
  case Outcome::oneRange:
  case Outcome::multipart: break;
  }
  h.set("Content-Type", p.contentType);
  h.set("Accept-Ranges", "bytes");
  if (p.outcome == Outcome::whole) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, p.size);
    h.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    w.writeHeader(200);
  } else if (p.outcome == Outcome::oneRange) {
    h.set("Content-Range", p.ranges[0].contentRange(p.size));
    h.set("Content-Length", std::to_string(p.ranges[0].length));
    w.writeHeader(206);
  }
}

// The bytes of a whole-file or one-range answer.
ByteRange contentBytes(const ContentPlan& p) {
  return p.outcome == ContentPlan::Outcome::oneRange ? p.ranges[0] : ByteRange{0, p.size};
}

Task<void> serveContent(http::ResponseWriter& w, const http::Request& r, int fd,
                        const struct stat& st, std::string_view name, std::string_view knownType) {
  using Outcome = ContentPlan::Outcome;
  ContentPlan p = planContent(r, fd, st, name, knownType);
  writeContentHeader(w, p);
  switch (p.outcome) {
  case Outcome::notModified:
  case Outcome::preconditionFailed: co_return;
  case Outcome::unreadable: co_await fileErrorReply(w, seekerCantSeekMessage, 500); co_return;
  case Outcome::badRange: co_await fileErrorReply(w, invalidRangeMessage, 416); co_return;
  case Outcome::noOverlap: co_await fileErrorReply(w, noOverlapMessage, 416); co_return;
  case Outcome::whole:
  case Outcome::oneRange: {
    const ByteRange bytes = contentBytes(p);
    if (!r.isHead() && bytes.length > 0)
      failedSend(w, co_await w.sendFile(fd, bytes.start, bytes.length));
    co_return;
  }
  case Outcome::multipart:
    co_await serveMultipart(w, r, fd, p.size, p.contentType, std::move(p.ranges));
    co_return;
  }
}

// serveContent() where it needs no wait: the answers without a body, and a whole file or one
// range small enough to go out behind the header in one send. False, with nothing written,
// for the others.
bool serveContentNow(http::ResponseWriter& w, const http::Request& r, int fd,
                     const ContentPlan& p) {
  using Outcome = ContentPlan::Outcome;
  if (p.outcome == Outcome::notModified || p.outcome == Outcome::preconditionFailed) {
    writeContentHeader(w, p);
    return true;
  }
  if (p.outcome != Outcome::whole && p.outcome != Outcome::oneRange) return false;
  const ByteRange bytes = contentBytes(p);
  const bool body = !r.isHead() && bytes.length > 0;
  if (body && bytes.length > copyBlockSize) return false;
  writeContentHeader(w, p);
  // A file that shrank since it was looked at: cut off, as sendFile() would.
  if (body && !w.sendFileNow(fd, bytes.start, bytes.length)) w.abort();
  return true;
}

// The directory's index file in place of the directory, when there is one.
bool openIndex(const Target& t, OpenedFile& f, struct stat& st) {
  std::string_view dirName = t.lookupName();
  if (dirName.ends_with('/')) dirName.remove_suffix(1);
  std::string indexName(dirName);
  indexName += indexSuffix;
  OpenedFile index = openUnderRoot(t.root, indexName);
  struct stat ist {};
  if (index.ec || ::fstat(index.fd.get(), &ist) != 0) return false;
  f = std::move(index);
  st = ist;
  return true;
}

// The file the immediate form opened and looked at for this target, else the target opened and
// looked at here. `type`: its content type, when the immediate form found it.
error_code openTarget(http::Request& r, const Target& t, OpenedFile& f, struct stat& st,
                      std::string_view& type) {
  http::HeldFile& held = r.heldFile;
  if (held.heldFor(t.root, t.asked)) {
    f.fd = std::move(held.fd);
    f.path = std::move(held.path);
    st = held.st;
    type = held.contentType;
    held.clear();
    return {};
  }
  f = openUnderRoot(t.root, t.lookupName(), false);
  if (f.ec) return f.ec;
  if (::fstat(f.fd.get(), &st) != 0) return {errno, boost::system::system_category()};
  return {};
}

// Leaves the file to the coroutine form, which serves the target from where the immediate form
// declined it.
void holdTarget(http::Request& r, const Target& t, OpenedFile f, const struct stat& st,
                std::string_view type) {
  r.heldFile.fd = std::move(f.fd);
  r.heldFile.path = std::move(f.path);
  r.heldFile.st = st;
  r.heldFile.contentType = type;
  r.heldFile.root = t.root;
  r.heldFile.name = t.asked;
}

// Takes the target by value: it lives in this frame, so that the callers need none of their own.
Task<void> serveProcedure(http::ResponseWriter& w, http::Request& r, Target t) {
  if (t.requestPath.view().ends_with(indexSuffix)) {
    redirect(w, r, "./");
    co_return;
  }
  OpenedFile f;
  struct stat st {};
  std::string_view type;
  if (error_code ec = openTarget(r, t, f, st, type)) {
    co_await openFailure(w, ec);
    co_return;
  }
  bool isDir = S_ISDIR(st.st_mode);
  const bool trailingSlash = t.requestPath.view().ends_with('/');

  if (t.canonicalRedirects) {
    if (isDir && !trailingSlash) {
      redirect(w, r, relativeElement(lastElement(t.requestPath.view())) + "/");
      co_return;
    }
    if (!isDir && trailingSlash) {
      std::string_view last = lastElement(t.requestPath.view());
      if (last == "/" || last == ".") {
        co_await fileErrorReply(w, traverseNonDirectoryMessage, 500);
        co_return;
      }
      redirect(w, r, "../" + escapePath(last));
      co_return;
    }
  }

  if (isDir) {
    if (t.requestPath.view().empty() || !trailingSlash) {
      redirect(w, r, relativeElement(lastElement(t.requestPath.view())) + "/");
      co_return;
    }
    if (openIndex(t, f, st)) isDir = S_ISDIR(st.st_mode);
  }

  if (isDir) {
    co_await serveDirectory(w, r, std::move(f.fd), st);
  } else {
    co_await serveContent(w, r, f.fd.get(), st,
                          baseName(f.path.empty() ? t.lookupName() : std::string_view(f.path)),
                          type);
  }
}

// fileErrorReply() without waiting.
bool fileErrorReplyNow(http::ResponseWriter& w, std::string_view message, int status) {
  if (message.size() + 1 > answerBufferSize) return false;
  eraseForError(w);
  return http::plainTextErrorNow(w, message, status);
}

// serveProcedure() for a file that is not there or not allowed, and a regular file that can be
// answered at once (serveContentNow); false, with nothing written, for everything else, which
// the coroutine then serves, the file held for it (holdTarget) where it was opened.
bool serveProcedureNow(http::ResponseWriter& w, http::Request& r, const Target& t) {
  if (t.requestPath.view().ends_with(indexSuffix)) return false;
  OpenedFile f = openUnderRoot(t.root, t.lookupName(), false);
  if (f.ec) {
    switch (classify(f.ec)) {
    case FailureKind::notFound: return fileErrorReplyNow(w, notFoundMessage, 404);
    case FailureKind::forbidden: return fileErrorReplyNow(w, forbiddenMessage, 403);
    case FailureKind::other: return fileErrorReplyNow(w, internalErrorMessage, 500);
    }
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return false; // the coroutine answers the failure
  std::string_view type;
  // A directory, and a trailing slash on a file (a redirect or an error of its own), are the
  // coroutine's.
  if (!S_ISDIR(st.st_mode) && !(t.canonicalRedirects && t.requestPath.view().ends_with('/'))) {
    ContentPlan p = planContent(
        r, f.fd.get(), st, baseName(f.path.empty() ? t.lookupName() : std::string_view(f.path)));
    if (serveContentNow(w, r, f.fd.get(), p)) return true;
    type = p.contentType;
  }
  holdTarget(r, t, std::move(f), st, type);
  return false;
}

} // namespace

bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

Task<void> fileErrorReply(http::ResponseWriter& w, std::string_view message, int status) {
  eraseForError(w);
  co_await http::plainTextError(w, message, status);
}

namespace {

// The tree's target for `path`.
Target treeTarget(std::string_view root, std::string_view path) {
  if (!path.starts_with('/')) {
    std::string made(1, '/');
    made.append(path);
    std::string name = cleanPath(made, false);
    return Target{root, Text::own(std::move(name)), true, Text::own(std::move(made)), path};
  }
  // Cleaning leaves a clean path as it is, but for a trailing slash.
  const bool asIs = isCleanPath(path) && (path.size() == 1 || !path.ends_with('/'));
  Text name = asIs ? Text::borrow(path) : Text::own(cleanPath(path, false));
  return Target{root, std::move(name), true, Text::borrow(path), path};
}

} // namespace

Task<void> serveTree(http::ResponseWriter& w, http::Request& r, std::string_view root,
                     std::string_view path) {
  return serveProcedure(w, r, treeTarget(root, path));
}

bool serveTreeNow(http::ResponseWriter& w, http::Request& r, std::string_view root,
                  std::string_view path) {
  return serveProcedureNow(w, r, treeTarget(root, path));
}

Task<void> serveSingleFile(http::ResponseWriter& w, http::Request& r, std::string_view fileName) {
  if (containsDotDot(r.url.path)) return fileErrorReply(w, invalidUrlPathMessage, 400);
  // The name keeps its "/": under a plain root, a clean name is then joined to it as it is.
  auto slash = fileName.rfind('/');
  std::string_view root = slash == std::string_view::npos ? ""
                          : slash == 0                    ? "/"
                                                          : fileName.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash);
  return serveProcedure(
      w, r, Target{root, Text::own(std::string(name)), false, Text::borrow(r.url.path), name});
}

Task<void> serveSingleFile(http::ResponseWriter& w, http::Request& r, std::string_view root,
                           std::string_view name) {
  if (containsDotDot(r.url.path)) return fileErrorReply(w, invalidUrlPathMessage, 400);
  return serveProcedure(w, r,
                        Target{root, Text::borrow(name), false, Text::borrow(r.url.path), name});
}

bool serveSingleFileNow(http::ResponseWriter& w, http::Request& r, std::string_view root,
                        std::string_view name) {
  if (containsDotDot(r.url.path)) return fileErrorReplyNow(w, invalidUrlPathMessage, 400);
  return serveProcedureNow(w, r,
                           Target{root, Text::borrow(name), false, Text::borrow(r.url.path), name});
}

} // namespace routegate::files
