#pragma once

// CA certificates a host trusts beside the system's store: its company's
// TLS-inspecting proxy, a private service. They are read once per client from
// a PEM file and added to the store of every handshake the client makes, so
// the system's own roots (Windows' certificate store, the distribution's
// bundle) keep working next to them.

#include <memory>
#include <string>
#include <vector>

#include "platform/file_service.h"

typedef struct x509_st X509;

namespace AlibabaCloud {
namespace OSS {

class ExtraTrust {
 public:
  // Larger files are refused: a CA bundle, even a whole system's, is far smaller.
  static constexpr size_t kMaxFileBytes = 4 << 20;

  // Every certificate of the PEM file at path. Null with *error set when the
  // file cannot be read, is larger than kMaxFileBytes, holds no certificate
  // or a damaged one. May throw std::bad_alloc.
  static std::unique_ptr<ExtraTrust> Load(const std::string& path, orv::platform::FileService& files,
                                          std::string* error);
  ~ExtraTrust();
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;

  // Adds the certificates to the store of an OpenSSL SSL_CTX; false when the
  // store cannot take them (out of memory).
  bool AddTo(void* sslContext) const;

  size_t Count() const { return certificates_.size(); }

 private:
  ExtraTrust() = default;
  std::vector<X509*> certificates_;  // owned
};

}  // namespace OSS
}  // namespace AlibabaCloud
