// The scripted faults other suites rely on really happen, and only when asked.
#include <gtest/gtest.h>

#include <thread>

#include "oss_server.h"

namespace {

using orvtest::kBucket;

// Starts a fresh server for each test, so a rule that was not used up cannot reach the next test.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = orvtest::OssServer::Start();
    ASSERT_TRUE(server_);
  }
  // Returns the HTTP status, or 0 when the transfer failed. The body is copied in either case, so
  // a test can look at what arrived before a connection broke.
  long get(const std::string& key, std::string* body = nullptr) {
    auto r = orvtest::ossRequest(server_->request("GET", kBucket, key));
    if (body != nullptr) *body = r.body;
    return r.status;
  }
  std::unique_ptr<orvtest::OssServer> server_;
};

TEST_F(FaultsTest, NthMatchingRequestAnswersTheGivenError) {
  server_->putObject(kBucket, "a", "A");
  server_->putObject(kBucket, "b", "B");
  // The rule counts only GETs of "a". It starts to act at the second match and acts twice, so
  // matches 2 and 3 fail.
  server_->addFault({{"op", "GetObject"},
                     {"key", "a"},
                     {"nth", 2},
                     {"times", 2},
                     {"status", 503},
                     {"code", "ServiceUnavailable"}});
  std::vector<long> seen;
  // Traced: "a" is match 1 and gives 200, "b" does not match, "a" is match 2 and then match 3 with
  // 503 each, and the last "a" is match 4 with 200 again.
  for (const char* k : {"a", "b", "a", "a", "a"}) seen.push_back(get(k));
  EXPECT_EQ(seen, (std::vector<long>{200, 200, 503, 503, 200}));
  auto r = orvtest::ossRequest(server_->request("GET", kBucket, "a"));
  EXPECT_EQ(r.status, 200);
  auto listed = orvtest::httpRequest("GET", server_->endpoint() + "/_orv/faults");
  auto rules = nlohmann::json::parse(listed.body);
  // The GET just above was match 5. Matches are still counted once the rule has fired its two
  // times, and "b" is not among them.
  EXPECT_EQ(rules[0]["fired"], 2);
  EXPECT_EQ(rules[0]["matched"], 5);
}

TEST_F(FaultsTest, ErrorOnAPartNumberKeepsOtherParts) {
  auto init = server_->request("POST", kBucket, "mp");
  init.query = {{"uploads", ""}};
  auto res = orvtest::ossRequest(init);
  // The tag "<UploadId>" is 10 characters long and the id after it is 32.
  std::string id = res.body.substr(res.body.find("<UploadId>") + 10, 32);
  // No "times" is given, so the rule fires once: the first upload of part 2 fails and the repeat
  // succeeds.
  server_->addFault({{"op", "UploadPart"}, {"partNumber", 2}, {"status", 500}, {"code", "InternalError"}});
  std::vector<long> seen;
  for (int n : {1, 2, 3, 2}) {
    auto r = server_->request("PUT", kBucket, "mp");
    r.query = {{"partNumber", std::to_string(n)}, {"uploadId", id}};
    r.body = "part";
    auto out = orvtest::ossRequest(r);
    seen.push_back(out.status);
    if (out.status == 500) {
      EXPECT_EQ(out.errorCode(), "InternalError");
    }
  }
  EXPECT_EQ(seen, (std::vector<long>{200, 500, 200, 200}));
  auto parts = server_->stats()["parts"];
  ASSERT_EQ(parts.size(), 3u) << "the failed part is not recorded as received";
  // Parts are recorded in the order they arrived, 1, 3, 2, so the retried part 2 sits at index 2.
  EXPECT_EQ(parts[2]["partNumber"], 2);
}

TEST_F(FaultsTest, DroppedResponseCutsTheBodyAfterKBytes) {
  const std::string bytes = orvtest::randomBytes(500000, 4);
  server_->putObject(kBucket, "big", bytes);
  // The object is five times longer than the cut, so the connection breaks well before the end of
  // the body.
  server_->addFault({{"op", "GetObject"}, {"dropAfterResponseBytes", 100000}});
  std::string body;
  long status = get("big", &body);
  EXPECT_EQ(status, 0) << "the transfer must fail, not look complete";
  // An upper bound rather than an exact count, because bytes sent just before a connection breaks
  // need not all reach the client.
  EXPECT_LE(body.size(), 100000u);
  EXPECT_EQ(body, bytes.substr(0, body.size())) << "what did arrive is the object's prefix";
  // The rule has fired its one time, so the same object now arrives whole.
  EXPECT_EQ(get("big", &body), 200);
  EXPECT_EQ(body, bytes);
}

TEST_F(FaultsTest, DroppedRequestStoresNothing) {
  // Zero bytes means the connection is cut before any of the body is taken. The client gets no
  // response, which shows as status 0.
  server_->addFault({{"op", "PutObject"}, {"dropAfterRequestBytes", 0}});
  auto put = server_->request("PUT", kBucket, "never");
  put.body = "some bytes";
  EXPECT_EQ(orvtest::ossRequest(put).status, 0);
  EXPECT_FALSE(server_->objectExists(kBucket, "never"));
}

TEST_F(FaultsTest, HeldRequestsShowUpAsConcurrentConnectionsAndParts) {
  auto init = server_->request("POST", kBucket, "mp");
  init.query = {{"uploads", ""}};
  auto res = orvtest::ossRequest(init);
  std::string id = res.body.substr(res.body.find("<UploadId>") + 10, 32);
  // Done after the upload was initiated, so the peaks and the part list below describe only the
  // parallel uploads.
  server_->resetStats();
  constexpr int kParallel = 6;
  // Holds each upload until six are in progress, so the peaks do not depend on how fast the
  // threads start. With "times" 0 the rule covers all six requests.
  server_->addFault({{"op", "UploadPart"}, {"holdUntil", kParallel}, {"times", 0}});
  std::vector<std::thread> threads;
  // One element per thread, read only after the joins, so no lock is needed.
  std::vector<long> status(kParallel, 0);
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&, i] {
      auto r = server_->request("PUT", kBucket, "mp");
      r.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", id}};
      r.body = std::string(1000, 'p');
      status[i] = orvtest::ossRequest(r).status;
    });
  }
  for (auto& t : threads) t.join();
  for (long s : status) EXPECT_EQ(s, 200);
  auto stats = server_->stats();
  EXPECT_GE(stats["peakConnections"].get<int>(), kParallel);
  EXPECT_GE(stats["peakConcurrentUploadParts"].get<int>(), kParallel);
  EXPECT_EQ(stats["parts"].size(), static_cast<size_t>(kParallel));
}

TEST_F(FaultsTest, ThrottledTransfersStillDeliverEveryByte) {
  // At 512 KiB per second, 64 KiB take about an eighth of a second, which keeps the test short.
  const std::string bytes = orvtest::randomBytes(64 * 1024, 6);
  server_->addFault({{"op", "PutObject"}, {"throttleBytesPerSecond", 512 * 1024}});
  server_->addFault({{"op", "GetObject"}, {"throttleBytesPerSecond", 512 * 1024}});
  server_->putObject(kBucket, "slow", bytes);
  std::string body;
  EXPECT_EQ(get("slow", &body), 200);
  EXPECT_EQ(body, bytes);
}

// What a proxy that strips the checksum header leaves: the bytes, no CRC.
TEST_F(FaultsTest, AnswersWithoutCrc64KeepTheirBodies) {
  server_->putObject(kBucket, "c", "checked");
  server_->addFault({{"op", "GetObject"}, {"withoutCrc64", true}});
  // Uses up the rule's single firing. The second GET below has the header again, so the checksum
  // was left out of one answer and not lost from the object.
  auto stripped = orvtest::ossRequest(server_->request("GET", kBucket, "c"));
  EXPECT_EQ(stripped.status, 200);
  EXPECT_EQ(stripped.body, "checked");
  EXPECT_EQ(stripped.header("x-oss-hash-crc64ecma"), "");
  EXPECT_NE(orvtest::ossRequest(server_->request("GET", kBucket, "c")).header("x-oss-hash-crc64ecma"), "");
}

TEST_F(FaultsTest, BadRulesAreRefusedWithAReason) {
  // Each body is refused for its own reason, from text that does not parse to a wrong type, a
  // value out of range and an unknown name. The last one puts a valid rule before a bad one.
  struct Case {
    std::string body;
    std::string reason;  // a fragment of the error text
  } cases[] = {
      {"not json", "not JSON"},
      {R"({"op":"GetObject"})", "does nothing"},
      {R"({"statuz":500})", "unknown fault field statuz"},
      {R"({"status":"500"})", "status must be an integer"},
      {R"({"status":42})", "HTTP status"},
      {R"({"status":500,"nth":0})", "nth"},
      {R"({"holdUntil":-1})", "holdUntil"},
      {R"({"withoutCrc64":1})", "withoutCrc64 must be true or false"},
      {R"([{"status":500},{"bogus":1}])", "unknown fault field bogus"},
  };
  for (const auto& c : cases) {
    auto r = orvtest::httpRequest("POST", server_->endpoint() + "/_orv/faults", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.body << " -> " << r.body;
  }
  // A refused array adds none of its rules.
  EXPECT_EQ(orvtest::httpRequest("GET", server_->endpoint() + "/_orv/faults").body, "[]");
}

TEST_F(FaultsTest, FaultsFileIsLoadedAtStart) {
  orvtest::TempDir dir;
  // Written before the server starts, since the file is named on its command line.
  ASSERT_TRUE(orvtest::writeFile(dir.file("faults.json"), R"([{"op":"HeadObject","status":500}])"));
  orvtest::ServerOptions opts;
  opts.extraArgs = {"--faults", dir.file("faults.json")};
  auto server = orvtest::OssServer::Start(opts);
  ASSERT_TRUE(server);
  server->putObject(kBucket, "h", "x");
  // The first HEAD takes the only firing of the loaded rule. An earlier HEAD of any object would
  // use it up and break this expectation.
  EXPECT_EQ(orvtest::ossRequest(server->request("HEAD", kBucket, "h")).status, 500);
  EXPECT_EQ(orvtest::ossRequest(server->request("HEAD", kBucket, "h")).status, 200);
}

}  // namespace
