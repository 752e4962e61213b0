// Puts a test's CA into the HTTP layer's default trust store without
// touching the machine's. Debian's libcurl reads a CA bundle path fixed when
// it was built (/etc/ssl/certs/ca-certificates.crt); SSL_CERT_FILE and the
// other variables OpenSSL reads never reach it. So a test process that links
// this enters a private mount namespace before main() (root only), and
// there the test's CA file is bind-mounted over the bundle. Child processes
// (the stand-in tool, orvcp) inherit the namespace and see the same store.
// A hosts file is mounted the same way, so virtual-hosted names resolve to
// 127.0.0.1.
//
//   auto trust = orvtest::SystemTrust::Install(certs.caFile, {"test-bucket.oss.orv.test"}, dir.path());
//   ASSERT_TRUE(trust.ok()) << trust.error();
#pragma once

#include <string>
#include <vector>

namespace orvtest {

// Empty when this process runs in a private mount namespace of its own;
// otherwise why not (the tests that need it skip with this reason).
std::string privateNamespaceProblem();

class SystemTrust {
 public:
  // Mounts caFile over the system bundle and, in dir, a hosts file naming
  // hostNames (plus localhost) at 127.0.0.1 over /etc/hosts.
  static SystemTrust Install(const std::string& caFile, const std::vector<std::string>& hostNames,
                             const std::string& dir);
  SystemTrust(SystemTrust&& other) noexcept;
  SystemTrust& operator=(SystemTrust&&) = delete;
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;
  ~SystemTrust();  // unmounts both

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  SystemTrust() = default;
  std::vector<std::string> mounted_;
  std::string error_;
};

}  // namespace orvtest
