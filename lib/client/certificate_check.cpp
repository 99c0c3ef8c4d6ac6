/*
 * Sets the name OpenSSL must find in the peer's certificate, and words the refusal when
 * verification fails. expectPeerName() has to run before the handshake, since the name is stored
 * in the connection's verify parameters. certificateFault() later reads the error and the
 * certificate from the verification context; for a name mismatch it lists what the certificate
 * covers, otherwise its subject and issuer.
 */
#include "lib/client/certificate_check.hpp"

#include "lib/base/quote.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <boost/asio/ip/address.hpp>

namespace routegate::client {

namespace {

// The peer writes these texts: bounded, and escaped by quote().
constexpr std::size_t kNameLimit = 128;
// With six names the text lists four and ends in " and 2 more".
constexpr int kNamesShown = 4;

std::string bounded(std::string_view s) {
  if (s.size() <= kNameLimit) return quote(s);
  return quote(s.substr(0, kNameLimit)) + "...";
}

// The text belongs to the BIO, so it is copied before BIO_free().
std::string nameText(const X509_NAME* name) {
  if (!name) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, len > 0 ? static_cast<std::size_t>(len) : 0);
  BIO_free(bio);
  return out;
}

// The DNS names and addresses a certificate is for; its subject when it has neither.
std::string namesOf(X509* cert) {
  if (!cert) return "nothing";
  std::string out;
  int shown = 0, more = 0;
  auto add = [&](std::string_view name) {
    if (shown == kNamesShown) {
      ++more;
      return;
    }
    if (shown++) out += ", ";
    out += bounded(name);
  };
  // The decoded list is a separate allocation, freed below; it is null when the extension is
  // absent, and then the loop does not run.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      add(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      // The address is raw bytes, 4 for IPv4 and 16 for IPv6; another length is left out of the
      // list.
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) add(text);
    }
  }
  GENERAL_NAMES_free(names);
  if (shown == 0) return "only the subject " + bounded(nameText(X509_get_subject_name(cert)));
  if (more) out += " and " + std::to_string(more) + " more";
  return out;
}

} // namespace

bool expectPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // An address is matched against the certificate's IP entries, and no server name is sent because
  // SNI carries host names only.
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), host.size()) == 1;
}

std::string certificateFault(X509_STORE_CTX* ctx, std::string_view host) {
  const int err = X509_STORE_CTX_get_error(ctx);
  // Borrowed from the context, so not freed here; it may be null, which both branches below allow
  // for.
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  std::string out = "certificate verify failed: ";
  out += X509_verify_cert_error_string(err);
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    out += " (checked " + quote(host) + "; the certificate names " + namesOf(cert) + ")";
  } else if (cert) {
    std::string subject = nameText(X509_get_subject_name(cert));
    std::string issuer = nameText(X509_get_issuer_name(cert));
    out += " (certificate " + bounded(subject);
    // A self-signed certificate has equal names, so the issuer would only repeat the subject.
    if (issuer != subject) out += ", issued by " + bounded(issuer);
    out += ")";
  }
  return out;
}

} // namespace routegate::client
