// orv-test-certificates DIR DOMAIN: the throw-away certificates of
// tls_certs.h, made in DIR for the Windows lane's https hosts, whose driver
// runs natively. Prints their paths as one JSON object; a new CA each run,
// since wine keeps every CA it once trusted in its prefix.
#include <cstdio>
#include <string>

#include "tls_certs.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Pair(const orvtest::CertAndKey& pair) {
  return "{\"cert\": " + Quoted(pair.cert) + ", \"key\": " + Quoted(pair.key) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orv-test-certificates DIR DOMAIN\n");
    return 2;
  }
  const orvtest::TestCertificates certs = orvtest::TestCertificates::Make(argv[1], argv[2]);
  if (!certs.ok()) {
    std::fprintf(stderr, "orv-test-certificates: %s\n", certs.error.c_str());
    return 1;
  }
  std::printf("{\"ca\": %s, \"otherCa\": %s, \"server\": %s, \"expired\": %s, \"wrongName\": %s, \"otherCaServer\": %s}\n",
              Quoted(certs.caFile).c_str(), Quoted(certs.otherCaFile).c_str(), Pair(certs.server).c_str(),
              Pair(certs.expired).c_str(), Pair(certs.wrongName).c_str(), Pair(certs.otherCa).c_str());
  return 0;
}
