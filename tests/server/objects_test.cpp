// Object operations over HTTP against a private server.
#include <gtest/gtest.h>

#include "oss_server.h"

namespace {

using orvtest::kBucket;
using orvtest::OssServer;

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_TRUE(server_);
  }
  orvtest::HttpResult send(orvtest::OssRequest r) { return orvtest::ossRequest(r); }
  std::unique_ptr<OssServer> server_;
};

TEST_F(ObjectsTest, PutThenGetHeadDeleteInBothAddressingStyles) {
  for (bool virtualHosted : {false, true}) {
    SCOPED_TRACE(virtualHosted ? "virtual-hosted" : "path style");
    const std::string key = "dir/a b+c.bin";
    const std::string bytes = orvtest::randomBytes(150000, 7);
    auto put = server_->request("PUT", kBucket, key);
    put.virtualHosted = virtualHosted;
    put.body = bytes;
    put.headers = {{"Content-Type", "video/mp4"}};
    auto r = send(put);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string etag = "\"" + orvtest::md5Hex(bytes) + "\"";
    for (auto& ch : etag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.header("etag"), etag);
    EXPECT_FALSE(r.header("x-oss-request-id").empty());
    const std::string crc = r.header("x-oss-hash-crc64ecma");
    EXPECT_FALSE(crc.empty());

    auto get = server_->request("GET", kBucket, key);
    get.virtualHosted = virtualHosted;
    r = send(get);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), crc);

    auto head = server_->request("HEAD", kBucket, key);
    head.virtualHosted = virtualHosted;
    r = send(head);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(r.header("etag"), etag);
    EXPECT_EQ(r.header("x-oss-object-type"), "Normal");
    EXPECT_FALSE(r.header("last-modified").empty());
    EXPECT_TRUE(r.body.empty());

    auto del = server_->request("DELETE", kBucket, key);
    del.virtualHosted = virtualHosted;
    EXPECT_EQ(send(del).status, 204);
    EXPECT_EQ(send(del).status, 204) << "deleting a missing object still succeeds";
    r = send(get);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.errorCode(), "NoSuchKey");
  }
}

TEST_F(ObjectsTest, CrcOfKnownBodiesMatchesTheCatalogueValue) {
  struct Case {
    std::string body;
    std::string crc;
  } cases[] = {{"", "0"}, {"123456789", "11051210869376104954"}};
  for (const auto& c : cases) {
    auto put = server_->request("PUT", kBucket, "crc");
    put.body = c.body;
    auto r = send(put);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), c.crc) << "body '" << c.body << "'";
  }
}

TEST_F(ObjectsTest, MissingBucketAndErrorBodyShape) {
  auto r = send(server_->request("GET", "no-such-bucket", "k"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.errorCode(), "NoSuchBucket");
  EXPECT_EQ(r.errorMessage(), "The specified bucket does not exist.");
  EXPECT_NE(r.body.find("<RequestId>" + r.header("x-oss-request-id") + "</RequestId>"), std::string::npos);
  EXPECT_NE(r.body.find("<HostId>"), std::string::npos);
}

TEST_F(ObjectsTest, ContentMd5MismatchIsRefusedAndStoresNothing) {
  auto put = server_->request("PUT", kBucket, "md5");
  put.body = "0123456789";
  put.headers = {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};  // digest of the empty body
  auto r = send(put);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.errorCode(), "InvalidDigest");
  EXPECT_FALSE(server_->objectExists(kBucket, "md5"));
  put.headers = {{"Content-MD5", "eB5eJF1ptWaXm4bijSPyxw=="}};
  EXPECT_EQ(send(put).status, 200);
}

TEST_F(ObjectsTest, ForbidOverwriteKeepsTheFirstObject) {
  server_->putObject(kBucket, "once", "first");
  auto put = server_->request("PUT", kBucket, "once");
  put.body = "second";
  put.headers = {{"x-oss-forbid-overwrite", "true"}};
  auto r = send(put);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.errorCode(), "FileAlreadyExists");
  EXPECT_EQ(server_->objectBytes(kBucket, "once"), "first");
}

}  // namespace
