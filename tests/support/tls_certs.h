// Throw-away certificates for one test, made with OpenSSL in the test's own
// folder: a CA, a server certificate it signed for 127.0.0.1, localhost,
// DOMAIN and *.DOMAIN, and the three ways a server certificate goes wrong.
//
//   orvtest::TestCertificates certs = orvtest::TestCertificates::Make(dir.path(), "oss.orv.test");
//   ASSERT_TRUE(certs.ok()) << certs.error;
//   opts.tls = certs.server;     // or certs.expired, certs.wrongName, certs.otherCa
#pragma once

#include <string>

namespace orvtest {

// A certificate chain file and its private key, both PEM.
struct CertAndKey {
  std::string cert;
  std::string key;
  bool empty() const { return cert.empty(); }
};

struct TestCertificates {
  std::string caFile;       // the throw-away CA's certificate, PEM
  std::string otherCaFile;  // the certificate of the CA that signed otherCa, PEM
  CertAndKey server;     // valid for a day, from the CA, for the names above
  CertAndKey expired;    // same names and CA, ran out yesterday
  CertAndKey wrongName;  // from the CA, for other.orv.test only
  CertAndKey otherCa;    // the right names, signed by a CA nobody trusts
  std::string error;     // why Make failed; empty on success

  bool ok() const { return error.empty(); }
  static TestCertificates Make(const std::string& dir, const std::string& domain);
};

}  // namespace orvtest
