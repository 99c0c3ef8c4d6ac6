#include "tests/support/test_cert.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace routegate::test {

namespace {

struct OwnedCert : TestCert {
  OwnedCert() {
    dir = std::filesystem::temp_directory_path() / ("tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " + (dir / "key.pem").string() +
                      " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
    if (ok) ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  }
  ~OwnedCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace

const TestCert& testCert() {
  static OwnedCert cert;
  return cert;
}

} // namespace routegate::test
