// The settings window's "Test connection" against a real local server: each
// way the service or the network can answer, and what the user is told.
#include <gtest/gtest.h>

#include "connection_probe.h"
#include "oss_server.h"

namespace orvobs {
namespace {

Credentials Sts() { return {orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken, 0}; }

// Each row changes one thing against the good row, so the verdict can be traced to that one input.
// The plain key carries no token and must connect all the same.
TEST(ConnectionProbeTest, NamesWhatIsWrong) {
  auto server = orvtest::OssServer::Start();
  ASSERT_TRUE(server);
  Credentials wrongSecret = Sts(), unknownKey = Sts(), badToken = Sts(), plain = Sts();
  wrongSecret.accessKeySecret = "WrongSecretValue0123456789abcdef";
  unknownKey.accessKeyId = "STS.NoSuchKey";
  badToken.securityToken = "NotTheToken";
  plain = {orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "", 0};
  struct Case {
    const char* what;
    std::string endpoint;
    std::string bucket;
    Credentials credentials;
    ProbeVerdict verdict;
  } cases[] = {
      {"all good", server->endpoint(), orvtest::kBucket, Sts(), ProbeVerdict::kConnected},
      {"a key without a token", server->endpoint(), orvtest::kBucket, plain, ProbeVerdict::kConnected},
      {"wrong secret", server->endpoint(), orvtest::kBucket, wrongSecret, ProbeVerdict::kWrongSecret},
      {"unknown key", server->endpoint(), orvtest::kBucket, unknownKey, ProbeVerdict::kUnknownKey},
      {"bad token", server->endpoint(), orvtest::kBucket, badToken, ProbeVerdict::kBadToken},
      {"no such bucket", server->endpoint(), "no-such-bucket", Sts(), ProbeVerdict::kNoSuchBucket},
      {"nobody listens", "http://127.0.0.1:1", orvtest::kBucket, Sts(), ProbeVerdict::kUnreachable},
      {"not an address", "ftp://example", orvtest::kBucket, Sts(), ProbeVerdict::kBadEndpoint},
      {"a path in the endpoint", server->endpoint() + "/x", orvtest::kBucket, Sts(),
       ProbeVerdict::kBadEndpoint},
  };
  for (const Case& c : cases) {
    ProbeResult r = ProbeConnection(c.endpoint, c.bucket, c.credentials, std::chrono::seconds(5), {});
    // The probe's status, code and message go into the failure text, so a wrong verdict shows what
    // the service answered.
    EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(c.verdict))
        << c.what << ": " << r.status << " " << r.code << " " << r.message;
    for (const std::string& secret : {c.credentials.accessKeySecret, c.credentials.securityToken}) {
      // Searching for an empty string finds it at position 0, so the plain key's missing token
      // would fail the check below.
      if (secret.empty()) continue;
      EXPECT_EQ(r.message.find(secret), std::string::npos) << c.what;
    }
  }
  // Six rows name the running server with a usable endpoint and cost one request each. The dead
  // port, the ftp address and the endpoint with a path must add none.
  EXPECT_EQ(server->stats()["requests"].value("GetBucketInfo", 0), 6) << server->stats().dump();
}

// The third way out of a probe, besides an answer and a time-out: the callback passed last returns
// true and the call ends early.
TEST(ConnectionProbeTest, AStopEndsAProbeThatGetsNoAnswer) {
  // A peer that accepts and never answers: the probe ends at the stop, not at its time-out.
  auto server = orvtest::OssServer::Start();
  ASSERT_TRUE(server);
  // The stall of 20 s and the probe's limit of 30 s both lie well above the 5 s allowed below, so
  // only the callback, true after 300 ms, can end the probe in time.
  server->addFault({{"stallMs", 20000}});
  auto began = std::chrono::steady_clock::now();
  ProbeResult r = ProbeConnection(server->endpoint(), orvtest::kBucket, Sts(), std::chrono::seconds(30), [&] {
    return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(300);
  });
  // A stopped probe has no verdict of its own here: it reports the same one as a port where nobody
  // listens.
  EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(ProbeVerdict::kUnreachable));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvobs
