#pragma once
// Certificates for TLS tests, made at run time with the openssl command: a test certificate
// authority, trusted through SSL_CERT_FILE, and a certificate for "localhost" that it issued;
// on request, certificates for other names, self-signed ones, and ones from an authority that
// nothing trusts. The client reads its trust store once, so testCert() must come before the
// first TLS exchange.
#include <filesystem>
#include <optional>
#include <string_view>

namespace routegate::test {

struct TestCert {
  std::filesystem::path dir; // ca.pem (the trusted authority), cert.pem and key.pem ("localhost")
  bool ok = false;           // false when the openssl command is not available
};

const TestCert& testCert();

enum class Issuer {
  TestAuthority,    // the trusted test authority
  Itself,           // self-signed
  UnknownAuthority, // an authority that is not in the trust store
};

struct CertFiles {
  std::filesystem::path cert, key;
};

// A new certificate for the DNS name `name` (letters, digits, dots and hyphens) from `issuer`,
// under testCert().dir; nullopt when it could not be made.
std::optional<CertFiles> issueCert(std::string_view name, Issuer issuer);

} // namespace routegate::test
