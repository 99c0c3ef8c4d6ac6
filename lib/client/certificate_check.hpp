#pragma once
// Checking the engine's certificate. The name to match goes into OpenSSL's own verification, so
// that a certificate for another name fails the handshake like any other refused certificate
// (the engine gets a bad_certificate alert, not an internal error), and a refusal is reported
// with OpenSSL's reason for it and the certificate it concerns.
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace routegate::client {

// Before the handshake: the server name to send (for a host name, not an address) and the name
// or address the certificate must carry. False when OpenSSL does not take it.
bool expectPeerName(SSL* ssl, const std::string& host);

// The cause of the fault that verification reports in `ctx`, `host` being the name that was
// checked, e.g.
//   certificate verify failed: hostname mismatch (checked "a.test"; the certificate names "b.test")
//   certificate verify failed: self-signed certificate (certificate "CN=b.test")
std::string certificateFault(X509_STORE_CTX* ctx, std::string_view host);

} // namespace routegate::client
