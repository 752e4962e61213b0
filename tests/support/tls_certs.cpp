/*
 * Builds a small test PKI in memory with OpenSSL and writes it out as PEM: two self-signed CAs and
 * four server certificates that differ in issuer, names or dates. Make creates the keys first,
 * then the CAs, then the leaves, since each leaf needs its issuer's certificate and key for
 * signing. All four leaves share one server key and so one key file. The first failure stops the
 * work and leaves its reason in error.
 */
#include "tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace orvtest {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kDay = 24 * 60 * 60;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// The context carries both certificates because some values are worked out from them: "hash" from
// the subject's public key, "keyid" from the issuer's key identifier. The public key must be set
// before this is called, and a CA must have its identifier before it issues a leaf.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer/issuerKey null: self-signed (a CA).
Cert makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              const std::string& altNames, long notBeforeOffset, long notAfterOffset, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(c), notAfterOffset);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("OrvMediaUpload tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be complete before it
  // is copied into the issuer field.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  bool ok = true;
  if (issuer == nullptr) {
    ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, signer, NID_authority_key_identifier, "keyid") &&
         addExtension(c, signer, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would make it invalid.
  if (!ok || X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Writes one object per call: the certificate if there is one, otherwise the key.
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCertificates TestCertificates::Make(const std::string& dir, const std::string& domain) {
  TestCertificates out;
  // The wildcard covers one label in front of the domain, such as a bucket name, but not the bare
  // domain, which needs its own entry.
  const std::string names = "IP:127.0.0.1,DNS:localhost,DNS:" + domain + ",DNS:*." + domain;
  Key caKey = newKey(), otherCaKey = newKey(), serverKey = newKey();
  if (!caKey || !otherCaKey || !serverKey) {
    out.error = "cannot make EC keys";
    return out;
  }
  Cert ca = makeCert("Orv Test CA", caKey.get(), nullptr, nullptr, "", -kDay, kDay, 1);
  Cert otherCa = makeCert("Orv Untrusted CA", otherCaKey.get(), nullptr, nullptr, "", -kDay, kDay, 2);
  if (!ca || !otherCa) {
    out.error = "cannot make the CA certificates";
    return out;
  }
  // The pointers are borrowed from the keys and CAs above and from out, which all outlive the
  // loop. The expired leaf runs from two days ago to one day ago, so only its dates are wrong.
  struct Leaf {
    CertAndKey* slot;
    const char* file;
    X509* issuer;
    EVP_PKEY* issuerKey;
    std::string altNames;
    long notBefore, notAfter;
  } leaves[] = {
      {&out.server, "server", ca.get(), caKey.get(), names, -kDay, kDay},
      {&out.expired, "expired", ca.get(), caKey.get(), names, -2 * kDay, -kDay},
      {&out.wrongName, "wrong-name", ca.get(), caKey.get(), "DNS:other.orv.test", -kDay, kDay},
      {&out.otherCa, "other-ca", otherCa.get(), otherCaKey.get(), names, -kDay, kDay},
  };
  const std::string keyFile = dir + "/server.key";
  out.caFile = dir + "/ca.pem";
  out.otherCaFile = dir + "/other-ca.pem";
  if (!writePem(out.caFile, ca.get(), nullptr) || !writePem(out.otherCaFile, otherCa.get(), nullptr) ||
      !writePem(keyFile, nullptr, serverKey.get())) {
    out.error = "cannot write certificates into " + dir;
    return out;
  }
  // The CAs hold serials 1 and 2 and the leaves take 10 to 13, so no issuer uses a number twice.
  long serial = 10;
  for (Leaf& leaf : leaves) {
    Cert cert = makeCert("127.0.0.1", serverKey.get(), leaf.issuer, leaf.issuerKey, leaf.altNames,
                         leaf.notBefore, leaf.notAfter, serial++);
    std::string file = dir + "/" + leaf.file + ".pem";
    if (!cert || !writePem(file, cert.get(), nullptr)) {
      out.error = std::string("cannot make the certificate ") + leaf.file;
      return out;
    }
    *leaf.slot = CertAndKey{file, keyFile};
  }
  return out;
}

}  // namespace orvtest
