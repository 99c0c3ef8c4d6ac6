#pragma once
// A self-signed certificate for "localhost" only, made once per process with the openssl
// command and trusted through SSL_CERT_FILE (the client reads its trust store once, so this
// must come before the first TLS exchange).
#include <filesystem>

namespace routegate::test {

struct TestCert {
  std::filesystem::path dir; // holds cert.pem and key.pem
  bool ok = false;           // false when the openssl command is not available
};

const TestCert& testCert();

} // namespace routegate::test
