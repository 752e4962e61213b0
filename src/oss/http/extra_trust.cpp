#include "oss/http/extra_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>

namespace AlibabaCloud {
namespace OSS {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::unique_ptr<ExtraTrust> ExtraTrust::Load(const std::string& path, orv::platform::FileService& files,
                                              std::string* error) {
  std::string pem;
  const orv::platform::IoStatus read = files.ReadSmallFile(path, kMaxFileBytes, &pem);
  if (!read.ok()) {
    *error = "cannot read the CA file " + path + " (at most " + std::to_string(kMaxFileBytes) +
             " bytes): " + files.ErrorText(read);
    return nullptr;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  std::unique_ptr<ExtraTrust> trust(new ExtraTrust);
  ERR_clear_error();
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) break;
    try {
      trust->certificates_.push_back(certificate);
    } catch (...) {
      X509_free(certificate);
      throw;
    }
  }
  // The loop ends at the end of the text ("no start line") or at a block
  // that does not parse; only the first is a complete file.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  const bool cleanEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!cleanEnd) {
    *error = "the CA file " + path + " holds a damaged PEM certificate";
    return nullptr;
  }
  if (trust->certificates_.empty()) {
    *error = "the CA file " + path + " holds no PEM certificate";
    return nullptr;
  }
  return trust;
}

ExtraTrust::~ExtraTrust() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

bool ExtraTrust::AddTo(void* sslContext) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr) return false;
  for (X509* certificate : certificates_) {
    // A certificate the store holds already (the system trusts it too, or a
    // cached store saw it before) is not an error.
    if (X509_STORE_add_cert(store, certificate) != 1) {
      const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
      ERR_clear_error();
      if (reason != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
    }
  }
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
