/*
 * Prepares a caller-owned SSL_CTX for serving: protocol limits first, then the certificate chain,
 * the private key and a check that the two match, stopping at the first failure with a reason in
 * *error.
 */
#include "tls_context.h"

#include <openssl/err.h>

namespace orvserver {
namespace {

std::string opensslError() {
  // Takes the oldest queued entry, which is the first cause; the rest is dropped so that it cannot
  // colour a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

bool setUpTlsContext(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                     std::string* error) {
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1) {
    *error = "cannot load the TLS certificate " + certFile + ": " + opensslError();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the TLS key " + keyFile + ": " + opensslError();
    return false;
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) {
    *error = "the TLS key " + keyFile + " does not belong to the certificate " + certFile;
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace orvserver
