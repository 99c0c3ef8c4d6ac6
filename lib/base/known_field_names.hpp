#pragma once
// The canonical form of every field name the HTTP parser recognises, made once. A received
// field that the parser named already needs no canonicalizing of its own.
#include <boost/beast/http/field.hpp>

#include <string_view>

namespace routegate {

// The canonical name of `f` ("User-Agent", "Etag"), or "" for field::unknown. A received name
// that the parser found to be `f` differs from it in letter case only, so both canonicalize
// alike.
std::string_view knownFieldName(boost::beast::http::field f);

} // namespace routegate
