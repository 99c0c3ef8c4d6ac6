#include "lib/client/error.hpp"

#include "lib/base/quote.hpp"

namespace routegate::client {

std::string Error::message() const {
  std::string out = op;
  out += ' ';
  out += quote(url);
  out += ": ";
  out += cause;
  if (timeout) {
    out += ' ';
    out += kTimeoutNote;
  }
  return out;
}

std::string methodOp(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

} // namespace routegate::client
