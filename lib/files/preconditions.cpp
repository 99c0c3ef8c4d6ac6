#include "lib/files/preconditions.hpp"

#include "lib/base/http_date.hpp"

namespace routegate::files {
namespace {

bool isListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Length of the entity tag at the start of `s` ([W/] DQUOTE *etagc DQUOTE), or 0 if malformed.
std::size_t entityTagLength(std::string_view s) {
  std::size_t i = 0;
  if (s.substr(0, 2) == "W/") i = 2;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // etagc: %x21 / %x23-7E / obs-text
    if (c < 0x21 || c == 0x7f) return 0;
  }
  return 0;
}

} // namespace

bool listHasStar(std::string_view s) {
  while (true) {
    while (!s.empty() && isListSpace(s.front()))
      s.remove_prefix(1);
    if (s.empty()) return false;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return true;
    std::size_t n = entityTagLength(s);
    if (n == 0) return false; // a malformed entry ends the scan
    s.remove_prefix(n);
    // A tag is followed by white space, a comma, or the end.
    if (!s.empty() && !isListSpace(s.front()) && s.front() != ',') return false;
  }
}

bool notModifiedSince(std::string_view method, const Fields& fields, ModTime modTime) {
  if (!isGetOrHead(method) || !modTime.set) return false;
  std::string_view value = fields.get("If-Modified-Since");
  if (value.empty()) return false;
  auto date = parseHttpDate(value);
  return date && modTime.seconds <= static_cast<std::int64_t>(*date);
}

PreconditionResult evaluatePreconditions(std::string_view method, const Fields& fields,
                                         ModTime modTime) {
  PreconditionResult out;
  if (std::string_view im = fields.get("If-Match"); !im.empty()) {
    if (!listHasStar(im)) {
      out.outcome = Precondition::preconditionFailed;
      return out;
    }
  } else if (std::string_view ius = fields.get("If-Unmodified-Since");
             !ius.empty() && modTime.set) {
    auto date = parseHttpDate(ius);
    if (date && modTime.seconds > static_cast<std::int64_t>(*date)) {
      out.outcome = Precondition::preconditionFailed;
      return out;
    }
  }

  if (std::string_view inm = fields.get("If-None-Match"); !inm.empty()) {
    if (listHasStar(inm)) {
      out.outcome =
          isGetOrHead(method) ? Precondition::notModified : Precondition::preconditionFailed;
      return out;
    }
  } else if (notModifiedSince(method, fields, modTime)) {
    out.outcome = Precondition::notModified;
    return out;
  }

  if (!fields.get("Range").empty() && isGetOrHead(method)) {
    if (std::string_view ir = fields.get("If-Range"); !ir.empty()) {
      // A tag never matches; a date must equal the modification time to the second. The Unix
      // epoch counts as an ordinary time here.
      if (ir.front() == '"' || ir.substr(0, 2) == "W/") {
        out.rangeStands = false;
      } else {
        auto date = parseHttpDate(ir);
        out.rangeStands = date && static_cast<std::int64_t>(*date) == modTime.seconds;
      }
    }
  }
  return out;
}

} // namespace routegate::files
