#pragma once
// Conditional request fields for the files this service serves. No entity tag is ever sent, so
// no tag in a request matches.
#include "lib/base/fields.hpp"

#include <cstdint>
#include <string_view>

namespace routegate::files {

// A modification time at whole seconds; `set` is false for the zero time and the Unix epoch.
struct ModTime {
  std::int64_t seconds = 0;
  bool set = false;
};

enum class Precondition {
  proceed,
  notModified,        // 304
  preconditionFailed, // 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::proceed;
  // False when "If-Range" dropped the range (or there is none to drop): serve the whole file.
  bool rangeStands = true;
};

// The precondition table in order: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range.
PreconditionResult evaluatePreconditions(std::string_view method, const Fields& fields,
                                         ModTime modTime);

// If-Modified-Since alone (directory listings): true when the reply is 304.
bool notModifiedSince(std::string_view method, const Fields& fields, ModTime modTime);

// Outcome of scanning an entity-tag list ("If-Match", "If-None-Match") for a "*" entry.
bool listHasStar(std::string_view list);

} // namespace routegate::files
