#pragma once
// A URL text read as RFC 3986 delimits it. The URL library ends an authority at the first
// character its port or IPv4 grammar cannot take and reads the rest as the path
// ("http://engine:80a/route" becomes engine, port 80, path "a/route"; "http://10.0.0.1.nip.io/"
// becomes 10.0.0.1 with path ".nip.io/"), and it names its faults by internal names. Here the
// authority runs to the first "/", "?" or "#", a port is digits only, a name that begins like an
// IPv4 address stays a name, and a fault is told with the text at fault.
#include "lib/client/error.hpp"

#include <boost/url/url.hpp>

#include <string_view>

namespace routegate::client {

struct ParsedUrl {
  boost::urls::url url; // the whole reference, fragment included; empty when there is a fault
  // ClientErrc::controlCharacter, or ClientErrc::badUrl with the fault as its subject, e.g.
  // `invalid port ":80a" after host`. No text of the password is quoted.
  Cause fault;
  bool faultInFragment = false; // only the part after the first "#" is at fault
};

ParsedUrl parseUrl(std::string_view text);

} // namespace routegate::client
