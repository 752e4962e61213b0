// Runs the vendor's Node.js client against a private server; the script
// prints each check and exits non-zero if any failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "oss_server.h"
#include "shell_command.h"
#include "tls_certs.h"

namespace {

std::string nodeDir() {
  const char* d = std::getenv("ORV_NODE_DIR");
  return d != nullptr && *d ? d : "/var/tmp/orvmediaupload-node";
}

// Runs one of the scripts beside this file; envPrefix ("NAME='value' ...")
// goes before node on its command line. Returns the exit code and the output.
int runScript(const std::string& name, const std::string& envPrefix, std::string* out) {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  std::string script = std::string(src != nullptr ? src : ORV_DEFAULT_SOURCE_DIR) + "/tests/interop/" + name;
  orvtest::CommandRun run = orvtest::runShellCommand(envPrefix + " timeout 120 node '" + script + "' 2>&1");
  *out = std::move(run.output);
  return run.exitCode;
}

void setCommonEnvironment(const orvtest::OssServer& server, const orvtest::TempDir& work) {
  setenv("ORV_NODE_DIR", nodeDir().c_str(), 1);
  setenv("ORV_ENDPOINT", server.endpoint().c_str(), 1);
  setenv("ORV_BUCKET", orvtest::kBucket, 1);
  setenv("ORV_STS_ID", orvtest::kStsKeyId, 1);
  setenv("ORV_STS_SECRET", orvtest::kStsKeySecret, 1);
  setenv("ORV_STS_TOKEN", orvtest::kStsToken, 1);
  setenv("ORV_WORK_DIR", work.path().c_str(), 1);
}

TEST(AliOssInterop, VendorClientRoundTripsAndSeesTheRightErrors) {
  if (!orvtest::fileExists(nodeDir() + "/node_modules/ali-oss/package.json"))
    GTEST_SKIP() << "ali-oss is not installed in " << nodeDir() << " (scripts/setup.sh installs it)";
  auto server = orvtest::OssServer::Start();
  ASSERT_TRUE(server);
  orvtest::TempDir work;
  setCommonEnvironment(*server, work);
  setenv("ORV_PLAIN_ID", orvtest::kPlainKeyId, 1);
  setenv("ORV_PLAIN_SECRET", orvtest::kPlainKeySecret, 1);
  setenv("ORV_EXPIRED_ID", orvtest::kExpiredKeyId, 1);
  setenv("ORV_EXPIRED_SECRET", orvtest::kExpiredKeySecret, 1);
  setenv("ORV_EXPIRED_TOKEN", orvtest::kExpiredToken, 1);
  std::string out;
  EXPECT_EQ(runScript("ali_oss_roundtrip.js", "", &out), 0) << out;
  auto stats = server->stats();
  EXPECT_GE(stats["peakConcurrentUploadParts"].get<int>(), 2) << "multipartUpload ran parts in parallel";
}

// The server's TLS listener against a TLS client we did not write; the CA goes
// to node as any Node.js peer is given one. The client connects to the
// endpoint's address but sends, and checks the certificate for, the
// virtual-hosted name of its region, so that is the certificate's domain.
TEST(AliOssInterop, VendorClientOverHttpsTrustsOnlyTheCaItWasGiven) {
  if (!orvtest::fileExists(nodeDir() + "/node_modules/ali-oss/package.json"))
    GTEST_SKIP() << "ali-oss is not installed in " << nodeDir() << " (scripts/setup.sh installs it)";
  orvtest::TempDir work;
  orvtest::TestCertificates certs =
      orvtest::TestCertificates::Make(work.path(), "oss-cn-hangzhou.aliyuncs.com");
  ASSERT_TRUE(certs.ok()) << certs.error;
  orvtest::ServerOptions options;
  options.tls = certs.server;
  options.caFile = certs.caFile;
  auto server = orvtest::OssServer::Start(options);
  ASSERT_TRUE(server);
  setCommonEnvironment(*server, work);
  std::string out;
  EXPECT_EQ(runScript("ali_oss_https.js", "NODE_EXTRA_CA_CERTS='" + certs.caFile + "'", &out), 0) << out;
  EXPECT_GE(server->stats()["peakConcurrentUploadParts"].get<int>(), 2) << out;

  server->resetStats();
  EXPECT_EQ(runScript("ali_oss_https.js", "ORV_EXPECT_REFUSAL=1", &out), 0) << out;
  EXPECT_EQ(server->stats()["bytesIn"], 0) << out;
}

}  // namespace
