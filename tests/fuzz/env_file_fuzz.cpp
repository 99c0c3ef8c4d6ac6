// libFuzzer target for the .env parser: any bytes must parse or fail cleanly, and a parse must
// not depend on whether lines end in LF or CR LF.
#include "app/web/env_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = routegate::parseEnvFile(bytes);

  // Written with CR LF instead of LF, a file without other CRs gives the same result.
  if (bytes.find('\r') == std::string_view::npos) {
    std::string crlf;
    crlf.reserve(size * 2);
    for (char c : bytes) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    auto again = routegate::parseEnvFile(crlf);
    bool same = result.index() == again.index();
    if (same && result.index() == 0) same = std::get<0>(result) == std::get<0>(again);
    if (same && result.index() == 1)
      same = std::get<1>(result).message == std::get<1>(again).message;
    if (!same) std::abort();
  }

  // Names never hold "=" or NUL, so every applicable assignment could reach setenv.
  if (auto* table = std::get_if<routegate::EnvTable>(&result))
    for (const auto& [name, value] : *table)
      if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  return 0;
}
