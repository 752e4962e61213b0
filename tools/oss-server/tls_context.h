// The server side of TLS: the certificate chain and key an https listener
// presents, loaded into the context httplib's SSL server hands each
// connection.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace orvserver {

// Loads the PEM chain and its key into ctx and limits it to TLS 1.2 and up
// without renegotiation. False with a reason in OpenSSL's own words (which
// never quote key material).
bool setUpTlsContext(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile,
                     std::string* error);

}  // namespace orvserver
