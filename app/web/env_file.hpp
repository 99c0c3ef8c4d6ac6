#pragma once
// The environment file reader (.env).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace routegate {

using EnvTable = std::map<std::string, std::string>;

struct EnvError {
  std::string message;
};

// Parses the file's bytes into the assignment table, or the first syntax error.
std::variant<EnvTable, EnvError> parseEnvFile(std::string_view bytes);

// Reads `path`, parses it and sets every assigned variable the environment does not hold yet.
// All or nothing. Returns the failure, or nullopt on success.
std::optional<EnvError> loadEnvFile(const std::string& path);

} // namespace routegate
