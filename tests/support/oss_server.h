// Starts a private orv-oss-server for one test: fresh root folder, free
// loopback port, admin hooks on, known credentials. The destructor stops it
// and removes the root.
//
//   auto server = orvtest::OssServer::Start();
//   ASSERT_TRUE(server);
//   ... point the code under test at server->endpoint() with kStsKeyId/kStsKeySecret/kStsToken ...
//   EXPECT_EQ(server->objectBytes(orvtest::kBucket, "a.bin"), bytes);
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "oss_http.h"
#include "server_process.h"
#include "test_files.h"
#include "tls_certs.h"

namespace orvtest {

// Credentials the fixture writes by default.
inline constexpr const char kStsKeyId[] = "STS.OrvTestKeyId";
inline constexpr const char kStsKeySecret[] = "OrvTestStsSecret0123456789abcdef";
inline constexpr const char kStsToken[] = "OrvTestSecurityToken+/=with-Characters_0123456789";
inline constexpr const char kPlainKeyId[] = "LTAIOrvTestPlainKey";
inline constexpr const char kPlainKeySecret[] = "OrvTestPlainSecret0123456789abcd";
inline constexpr const char kExpiredKeyId[] = "STS.OrvTestExpiredKeyId";
inline constexpr const char kExpiredKeySecret[] = "OrvTestExpiredSecret0123456789ab";
inline constexpr const char kExpiredToken[] = "OrvTestExpiredSecurityToken";
inline constexpr const char kBucket[] = "test-bucket";

struct ServerOptions {
  std::vector<std::string> buckets = {kBucket};
  // Added to the default three entries: {accessKeyId, accessKeySecret, securityToken?, expiration?}.
  nlohmann::json extraCredentials = nlohmann::json::array();
  std::vector<std::string> extraArgs;
  bool admin = true;  // the stats and fault hooks below need it
  CertAndKey tls;     // set: the server speaks https with this certificate
  // The CA the fixture's own requests (stats, faults, objectBytes) check an
  // https server against; empty: they do not check, as for a certificate that
  // is bad on purpose.
  std::string caFile;
};

class OssServer {
 public:
  // Null (and a test failure saying why) if the server does not come up within 10 s.
  static std::unique_ptr<OssServer> Start(ServerOptions opts = {});
  ~OssServer();
  OssServer(const OssServer&) = delete;
  OssServer& operator=(const OssServer&) = delete;

  std::string endpoint() const { return scheme_ + "://" + hostPort(); }  // http(s)://127.0.0.1:PORT
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
  int port() const { return process_->port(); }
  // Under wine the Windows name of the native server's folder (Z:\...).
  std::string root() const { return process_->root(); }
  long pid() const { return process_->pid(); }

  nlohmann::json stats() const;
  void resetStats();
  // One rule (object) or several (array); see `orv-oss-server --help`. Fails the test if refused.
  void addFault(const nlohmann::json& fault);
  void clearFaults();

  // The stored object read back through a signed GET; empty (and a test
  // failure) if it does not exist.
  std::string objectBytes(const std::string& bucket, const std::string& key) const;
  bool objectExists(const std::string& bucket, const std::string& key) const;
  // A signed request with the STS test key (override fields as needed).
  OssRequest request(const std::string& method, const std::string& bucket, const std::string& key) const;
  // Stores bytes as an object with a signed PUT.
  void putObject(const std::string& bucket, const std::string& key, const std::string& bytes) const;

 private:
  OssServer() = default;

  std::unique_ptr<ServerProcess> process_;
  std::string scheme_ = "http";
  std::string inspectionCa_;  // for the fixture's own requests; see ServerOptions::caFile
};

}  // namespace orvtest
