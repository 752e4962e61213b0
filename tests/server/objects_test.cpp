// Object operations over HTTP against a private server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "oss_server.h"

namespace {

using orvtest::kBucket;
using orvtest::OssServer;

// Runs object operations against a real OssServer over HTTP and checks both the answers and what
// is left in storage afterwards. The fixture starts a new server for each test. A test usually
// builds a request with server_->request, adjusts its fields, passes it to send, and then reads
// the stored bytes back through objectBytes or looks at the files under root(). Faults added to
// the server make transfers break or slow down on demand. The Addressing suite starts its own
// server because it needs an extra command-line argument.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server_
    // without checking it again.
    ASSERT_TRUE(server_);
  }
  // The request is taken by value, so a test can send the same one again or change it and resend.
  orvtest::HttpResult send(orvtest::OssRequest r) { return orvtest::ossRequest(r); }
  std::unique_ptr<OssServer> server_;
};

TEST_F(ObjectsTest, PutThenGetHeadDeleteInBothAddressingStyles) {
  // Both styles run against one server and one key. Each round ends with the object deleted, so
  // the second PUT starts from an absent key just like the first.
  for (bool virtualHosted : {false, true}) {
    SCOPED_TRACE(virtualHosted ? "virtual-hosted" : "path style");
    // The slash, space and plus must survive URL escaping and still yield the key that was signed,
    // in either addressing style.
    const std::string key = "dir/a b+c.bin";
    const std::string bytes = orvtest::randomBytes(150000, 7);
    auto put = server_->request("PUT", kBucket, key);
    put.virtualHosted = virtualHosted;
    put.body = bytes;
    put.headers = {{"Content-Type", "video/mp4"}};
    auto r = send(put);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string etag = "\"" + orvtest::md5Hex(bytes) + "\"";
    // The expected ETag is the MD5 in upper-case hex inside double quotes; toupper leaves quotes
    // and digits alone. The cast to unsigned char matters because toupper is undefined for
    // negative char values.
    for (auto& ch : etag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.header("etag"), etag);
    EXPECT_FALSE(r.header("x-oss-request-id").empty());
    // Here the CRC just has to be present. It is kept so that the GET below can be held to the
    // same value; exact values are tested separately.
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
    // HEAD reports the size of the object, 150000, although its own body is empty.
    EXPECT_EQ(r.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(r.header("etag"), etag);
    EXPECT_EQ(r.header("x-oss-object-type"), "Normal");
    EXPECT_FALSE(r.header("last-modified").empty());
    EXPECT_TRUE(r.body.empty());

    auto del = server_->request("DELETE", kBucket, key);
    del.virtualHosted = virtualHosted;
    EXPECT_EQ(send(del).status, 204);
    EXPECT_EQ(send(del).status, 204) << "deleting a missing object still succeeds";
    // This resends the earlier GET unchanged, so the 404 comes from the deletion and not from a
    // different request.
    r = send(get);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.errorCode(), "NoSuchKey");
  }
}

// The header holds the CRC as an unsigned decimal number. 11051210869376104954 is above the signed
// 64-bit maximum, so formatting it as signed would give a negative number. Both cases write the
// same key, so the second also shows that an overwrite reports the CRC of the new body.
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
  // The request id in the XML must equal the one in the response header, so that either identifies
  // the same call.
  EXPECT_NE(r.body.find("<RequestId>" + r.header("x-oss-request-id") + "</RequestId>"), std::string::npos);
  EXPECT_NE(r.body.find("<HostId>"), std::string::npos);
}

TEST_F(ObjectsTest, ContentMd5MismatchIsRefusedAndStoresNothing) {
  auto put = server_->request("PUT", kBucket, "md5");
  put.body = "0123456789";
  // Content-MD5 carries the Base64 of the 16 raw digest bytes, not of the hex text.
  put.headers = {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};  // digest of the empty body
  auto r = send(put);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.errorCode(), "InvalidDigest");
  // Checked before the retry below, which does store the key. A refusal sent after the body had
  // been put in place would show up here.
  EXPECT_FALSE(server_->objectExists(kBucket, "md5"));
  // Assigning the whole list replaces the wrong digest instead of adding a second Content-MD5
  // header. This one belongs to "0123456789", so the otherwise unchanged request succeeds.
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
  // The status alone is not enough: a server could answer 409 and still have replaced the bytes.
  EXPECT_EQ(server_->objectBytes(kBucket, "once"), "first");
}

TEST_F(ObjectsTest, RangeCases) {
  const std::string bytes = orvtest::randomBytes(1000, 3);
  server_->putObject(kBucket, "r", bytes);
  // Range ends are inclusive, so 0-499 is 500 bytes. A range without a start counts from the end:
  // -100 on 1000 bytes starts at 1000 - 100 = 900. One without an end runs to the last byte, so
  // 990- gives 10 bytes.
  struct Case {
    std::string range;
    // When set, the request also carries x-oss-range-behavior: standard. The rows for 500-2000 and
    // 1000-1001 appear with and without it to show the two outcomes.
    bool standard;
    long status;
    std::string contentRange;  // empty: header must be absent
    size_t first, length;      // expected body slice
  } cases[] = {
      {"bytes=0-499", false, 206, "bytes 0-499/1000", 0, 500},
      {"bytes=500-999", false, 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-100", false, 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-", false, 206, "bytes 990-999/1000", 990, 10},
      {"bytes=0-", false, 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", false, 206, "bytes 999-999/1000", 999, 1},
      // Invalid ranges are ignored: the whole object, no Content-Range.
      {"byte=0-499", false, 200, "", 0, 1000},
      {"bytes=500-2000", false, 200, "", 0, 1000},
      {"bytes=1000-1001", false, 200, "", 0, 1000},
      {"bytes=-2000", false, 200, "", 0, 1000},
      {"bytes=9-3", false, 200, "", 0, 1000},
      {"bytes=0-1,5-6", false, 200, "", 0, 1000},
      {"bytes=x-y", false, 200, "", 0, 1000},
      // Standard behaviour: a long end is cut to the object, a start past it is refused.
      {"bytes=500-2000", true, 206, "bytes 500-999/1000", 500, 500},
      {"bytes=1000-1001", true, 416, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto get = server_->request("GET", kBucket, "r");
    get.headers = {{"Range", c.range}};
    if (c.standard) get.headers.emplace_back("x-oss-range-behavior", "standard");
    auto r = send(get);
    std::string what = c.range + (c.standard ? " (standard)" : "");
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    // A 416 answer has an error document as its body, so the slice checks below do not apply and
    // the row's first and length go unused.
    if (c.status == 416) {
      EXPECT_EQ(r.errorCode(), "InvalidRange") << what;
      continue;
    }
    EXPECT_EQ(r.header("content-range"), c.contentRange) << what;
    EXPECT_EQ(r.body, bytes.substr(c.first, c.length)) << what;
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"),
              send(server_->request("HEAD", kBucket, "r")).header("x-oss-hash-crc64ecma"))
        << what << ": a range answer carries the whole object's CRC";
  }
}

// Sends raw request paths that try to climb out of the bucket or break the decoder. Names with dot
// segments are accepted and stored under exactly that name; a NUL, a backslash, a leading slash, a
// broken escape or a 1024-byte key is refused. The checks after the loop then look for stray files
// and read the accepted keys back.
TEST_F(ObjectsTest, HostileKeysNeverLeaveTheBucket) {
  struct Case {
    std::string rawPath;  // request target after the bucket, sent as is
    long status;
    std::string code;
  } cases[] = {
      // Dot segments are part of the name: stored in the bucket, not outside.
      {"../outside", 200, ""},
      {"..%2Foutside", 200, ""},
      {"%2E%2E/..%2F%2e%2e/outside", 200, ""},
      {"a/../../outside", 200, ""},
      {"..", 200, ""},
      {"a%00b", 400, "InvalidObjectName"},
      {"a%5C..%5Coutside", 400, "InvalidObjectName"},
      {"%2Fabs", 400, "InvalidObjectName"},
      {"bad%zzescape", 400, "InvalidURI"},
      {"trailing%2", 400, "InvalidURI"},
      {std::string(1024, 'k'), 400, "InvalidObjectName"},
      {"%252E%252E/literal-percent", 200, ""},
      {".hidden", 200, ""},
      {".meta/x", 200, ""},
  };
  for (const auto& c : cases) {
    // The same string goes into the signature and the Date header; taking the time twice could
    // give two different seconds and a signature mismatch.
    std::string date = orvtest::httpDateNow();
    // Sign the decoded key the way a client would; the refusal must come from the key check.
    std::string decoded;
    // Decodes exactly once. "%252E" becomes "%2E" and stays so, which is the key read back at the
    // end. An escape that is cut short or not hex is copied literally: in "trailing%2" the percent
    // sign is at index 8 of 10 characters, so the bounds test fails.
    for (size_t i = 0; i < c.rawPath.size(); ++i) {
      if (c.rawPath[i] == '%' && i + 2 < c.rawPath.size() &&
          std::isxdigit(static_cast<unsigned char>(c.rawPath[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(c.rawPath[i + 2]))) {
        decoded.push_back(static_cast<char>(std::stoi(c.rawPath.substr(i + 1, 2), nullptr, 16)));
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
      } else {
        decoded.push_back(c.rawPath[i]);
      }
    }
    // The two empty lines after the verb stand for Content-MD5 and Content-Type, neither of which
    // has a value. The security token must be part of the signed text because it is sent as an
    // x-oss- header.
    std::string toSign =
        "PUT\n\n\n" + date + "\nx-oss-security-token:" + orvtest::kStsToken + "\n/" + kBucket + "/" + decoded;
    // Uses httpRequest with a hand-built URL and signature so that the path under test goes out in
    // its raw form.
    auto r = orvtest::httpRequest(
        "PUT", server_->endpoint() + "/" + kBucket + "/" + c.rawPath,
        {"Date: " + date, "Content-Type:", std::string("x-oss-security-token: ") + orvtest::kStsToken,
         std::string("Authorization: OSS ") + orvtest::kStsKeyId + ":" +
             orvtest::hmacSha1Base64(orvtest::kStsKeySecret, toSign)},
        "evil");
    EXPECT_EQ(r.status, c.status) << c.rawPath.substr(0, 60) << ": " << r.body;
    EXPECT_EQ(r.errorCode(), c.code) << c.rawPath.substr(0, 60);
  }
  // Nothing was written beside the bucket folders.
  for (const char* stray : {"outside", "../outside", "test-bucket/../outside"}) {
    EXPECT_FALSE(orvtest::fileExists(server_->root() + "/" + stray)) << stray;
  }
  EXPECT_FALSE(orvtest::fileExists(server_->root() + "/../outside"));
  EXPECT_EQ(server_->objectBytes(kBucket, "%2E%2E/literal-percent"), "evil");
  EXPECT_EQ(server_->objectBytes(kBucket, ".meta/x"), "evil");
  // "../../../outside" is the decoded form of the third row. Each name is looked up as written,
  // without collapsing the dot segments, so "a/../../outside" and "../outside" are separate keys.
  for (const char* key : {"../outside", "../../../outside", "a/../../outside", ".."}) {
    EXPECT_EQ(server_->objectBytes(kBucket, key), "evil") << key;
  }
}

TEST_F(ObjectsTest, ReaderNeverSeesAPartialObject) {
  // A PUT that loses its connection half-way leaves the old object whole.
  server_->putObject(kBucket, "atomic", "old contents");
  // The body is 1 << 20 = 1048576 bytes and the drop is set at 65536, so the connection ends after
  // about a sixteenth of the upload.
  server_->addFault({{"op", "PutObject"}, {"key", "atomic"}, {"dropAfterRequestBytes", 65536}});
  auto put = server_->request("PUT", kBucket, "atomic");
  put.body = orvtest::randomBytes(1 << 20, 9);
  auto r = send(put);
  // Status 0 means that no HTTP answer arrived at all.
  EXPECT_EQ(r.status, 0) << "the connection should have been dropped";
  EXPECT_EQ(server_->objectBytes(kBucket, "atomic"), "old contents");
  // And no temp file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(server_->root() + "/" + kBucket + "/.tmp"));
}

TEST_F(ObjectsTest, CreatingABucketLeavesUploadsInFlightAlone) {
  // A slow PUT keeps its body in a temp file while a bucket is created.
  const std::string bytes = orvtest::randomBytes(400000, 9);
  // At 500000 bytes per second the 400000-byte body takes about 0.8 seconds, long enough to create
  // a bucket in the meantime.
  server_->addFault({{"op", "PutObject"}, {"throttleBytesPerSecond", 500000}});
  orvtest::HttpResult slow;
  std::thread writer([&] {
    auto put = server_->request("PUT", kBucket, "slow");
    put.body = bytes;
    slow = send(put);
  });
  // Waits until the server has counted some incoming bytes, so that the bucket is created during
  // the upload and not before it. The wait is limited to 200 rounds of 10 ms, about 2 seconds,
  // after which the test goes on regardless.
  for (int i = 0; i < 200 && server_->stats()["bytesIn"].get<uint64_t>() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An empty key addresses the bucket itself. This has to stay an EXPECT: a fatal assertion would
  // return while the writer is still joinable, and destroying such a thread ends the whole
  // process.
  EXPECT_EQ(send(server_->request("PUT", "another-bucket", "")).status, 200);
  // The writer thread assigns slow, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(slow.status, 200) << slow.body;
  // Comparing inside EXPECT_TRUE keeps 400000 random bytes out of the failure message.
  EXPECT_TRUE(server_->objectBytes(kBucket, "slow") == bytes);
}

TEST_F(ObjectsTest, FilesDroppedIntoABucketFolderAreObjects) {
  // The file is written straight to disk, bypassing PUT, so the server has to work out the ETag
  // from the contents.
  ASSERT_TRUE(orvtest::writeFile(server_->root() + "/" + kBucket + "/by-hand.txt", "0123456789"));
  auto r = send(server_->request("HEAD", kBucket, "by-hand.txt"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("etag"), "\"781E5E245D69B566979B86E28D23F2C7\"");
  EXPECT_EQ(server_->objectBytes(kBucket, "by-hand.txt"), "0123456789");
}

TEST(Addressing, BucketComesFromTheHostUnlessItIsTheServerItself) {
  orvtest::ServerOptions opts;
  opts.extraArgs = {"--domain", "oss.example.test"};
  auto server = OssServer::Start(opts);
  ASSERT_TRUE(server);
  server->putObject(kBucket, "k", "v");
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host;
    bool virtualHosted;  // path is /k instead of /test-bucket/k
    long status;
  } cases[] = {
      {"127.0.0.1:" + port, false, 200},
      {"localhost:" + port, false, 200},
      {"127.0.0.1", false, 200},
      {"oss.example.test", false, 200},
      {"test-bucket.127.0.0.1:" + port, true, 200},
      {"test-bucket.oss-cn-hangzhou.aliyuncs.com", true, 200},
      {"TEST-BUCKET.oss-cn-hangzhou.aliyuncs.com", true, 200},
      {"test-bucket.oss.example.test:" + port, true, 200},
      // Signed for the bucket it names, which does not exist.
      {"other-bucket.oss-cn-hangzhou.aliyuncs.com", true, 404},
      {"[::1]:" + port, false, 200},
  };
  for (const auto& c : cases) {
    // The request is built for the bucket that the Host header will name. For the 404 row this
    // makes the answer depend on the absent bucket, not on a signature made for another one.
    auto r = server->request("GET", c.status == 404 ? "other-bucket" : kBucket, "k");
    // The host varies in letter case, port and form. The bracketed IPv6 address contains colons
    // itself, so a port cannot be found by cutting at the first colon.
    r.host = c.host;
    r.virtualHosted = c.virtualHosted;
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.status, c.status) << "Host " << c.host << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "v") << "Host " << c.host;
    }
  }
}

}  // namespace
