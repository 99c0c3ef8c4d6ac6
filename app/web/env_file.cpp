#include "app/web/env_file.hpp"

namespace routegate {

// Work in progress: the reader accepts nothing yet and sets nothing.
std::variant<EnvTable, EnvError> parseEnvFile(std::string_view) { return EnvTable{}; }

std::optional<EnvError> loadEnvFile(const std::string&) { return std::nullopt; }

} // namespace routegate
