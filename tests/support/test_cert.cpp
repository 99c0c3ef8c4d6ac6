/*
 * Makes TLS test certificates by running the openssl command through the shell. The first
 * testCert() call creates a directory named after the process id, fills it with an authority and a
 * localhost certificate, and points SSL_CERT_FILE at that authority. issueCert() goes through
 * testCert() first, then adds numbered leaf files to the same directory. The directory is removed
 * when the static object is destroyed at normal exit, so paths handed out earlier stop working
 * then.
 */
#include "tests/support/test_cert.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace routegate::test {

namespace {

namespace fs = std::filesystem;

// EC keys: made in a millisecond, where RSA keys take a good part of a second.
constexpr std::string_view kNewKey =
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool makeAuthority(const fs::path& dir, std::string_view stem, std::string_view commonName) {
  return run(std::string(kNewKey) + "-subj '/CN=" + std::string(commonName) + "' -keyout " +
             (dir / (std::string(stem) + ".key")).string() + " -out " +
             (dir / (std::string(stem) + ".pem")).string());
}

// A certificate for `name`; signed by the authority `ca` (its .pem and .key in `dir`) unless
// `ca` is empty (self-signed).
bool makeLeaf(const fs::path& dir, std::string_view ca, std::string_view name,
              const CertFiles& out) {
  std::string cmd(kNewKey);
  // Without -CA, `req -x509` signs the certificate with the key it has just made, which is what
  // self-signed means.
  if (!ca.empty())
    cmd += "-CA " + (dir / (std::string(ca) + ".pem")).string() + " -CAkey " +
           (dir / (std::string(ca) + ".key")).string() + " ";
  // The name reaches the shell unquoted, so this relies on the character check in issueCert().
  cmd += "-subj /CN=" + std::string(name) + " -addext subjectAltName=DNS:" + std::string(name) +
         " -addext basicConstraints=critical,CA:FALSE -keyout " + out.key.string() + " -out " +
         out.cert.string();
  return run(cmd);
}

struct OwnedCert : TestCert {
  OwnedCert() {
    dir = fs::temp_directory_path() / ("tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ok = makeAuthority(dir, "ca", "routegate test CA") &&
         makeLeaf(dir, "ca", "localhost", {dir / "cert.pem", dir / "key.pem"});
    // Set only once both certificates exist; after a failure the process keeps the trust setting
    // it had.
    if (ok) ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  }
  ~OwnedCert() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

} // namespace

const TestCert& testCert() {
  // Built once, on the first call, while concurrent callers wait. A failure is kept too: ok stays
  // false and openssl is not tried again.
  static OwnedCert cert;
  return cert;
}

std::optional<CertFiles> issueCert(std::string_view name, Issuer issuer) {
  static std::mutex mutex;
  static int made = 0;
  static bool otherAuthority = false;
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos)
    return std::nullopt;
  const TestCert& base = testCert();
  if (!base.ok) return std::nullopt;
  // Held while openssl runs, so two threads can neither make the second authority twice nor share
  // a leaf number.
  std::lock_guard lock(mutex);
  std::string ca = issuer == Issuer::TestAuthority ? "ca"
                   : issuer == Issuer::Itself      ? ""
                                                   : "other-ca";
  // The flag is set only on success, so a failed attempt is repeated by the next call that asks
  // for this issuer.
  if (issuer == Issuer::UnknownAuthority && !otherAuthority) {
    otherAuthority = makeAuthority(base.dir, "other-ca", "untrusted test CA");
    if (!otherAuthority) return std::nullopt;
  }
  // The first leaf is leaf-1; a failed makeLeaf() still uses up its number.
  std::string stem = "leaf-" + std::to_string(++made);
  CertFiles files{base.dir / (stem + ".pem"), base.dir / (stem + ".key")};
  if (!makeLeaf(base.dir, ca, name, files)) return std::nullopt;
  return files;
}

} // namespace routegate::test
