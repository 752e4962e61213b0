// Runs the vendor's Node.js client against a private server; the script
// prints each check and exits non-zero if any failed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "oss_server.h"

namespace {

std::string nodeDir() {
  const char* d = std::getenv("ORV_NODE_DIR");
  return d != nullptr && *d ? d : "/var/tmp/orvmediaupload-node";
}

TEST(AliOssInterop, VendorClientRoundTripsAndSeesTheRightErrors) {
  if (!orvtest::fileExists(nodeDir() + "/node_modules/ali-oss/package.json"))
    GTEST_SKIP() << "ali-oss is not installed in " << nodeDir() << " (scripts/setup.sh installs it)";
  auto server = orvtest::OssServer::Start();
  ASSERT_TRUE(server);
  orvtest::TempDir work;
  const char* src = std::getenv("ORV_SOURCE_DIR");
  std::string script =
      std::string(src != nullptr ? src : ORV_DEFAULT_SOURCE_DIR) + "/tests/interop/ali_oss_roundtrip.js";
  setenv("ORV_NODE_DIR", nodeDir().c_str(), 1);
  setenv("ORV_ENDPOINT", server->endpoint().c_str(), 1);
  setenv("ORV_BUCKET", orvtest::kBucket, 1);
  setenv("ORV_STS_ID", orvtest::kStsKeyId, 1);
  setenv("ORV_STS_SECRET", orvtest::kStsKeySecret, 1);
  setenv("ORV_STS_TOKEN", orvtest::kStsToken, 1);
  setenv("ORV_PLAIN_ID", orvtest::kPlainKeyId, 1);
  setenv("ORV_PLAIN_SECRET", orvtest::kPlainKeySecret, 1);
  setenv("ORV_EXPIRED_ID", orvtest::kExpiredKeyId, 1);
  setenv("ORV_EXPIRED_SECRET", orvtest::kExpiredKeySecret, 1);
  setenv("ORV_EXPIRED_TOKEN", orvtest::kExpiredToken, 1);
  setenv("ORV_WORK_DIR", work.path().c_str(), 1);
  std::string cmd = "timeout 120 node '" + script + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto stats = server->stats();
  EXPECT_GE(stats["peakConcurrentUploadParts"].get<int>(), 2) << "multipartUpload ran parts in parallel";
}

}  // namespace
