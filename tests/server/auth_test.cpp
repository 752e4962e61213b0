// Who gets in: every credential and signing mistake gets its own code.
#include <gtest/gtest.h>

#include "oss_server.h"

namespace {

using orvtest::kBucket;

// Sends correctly signed and deliberately mis-signed requests to a running server and checks the
// status and error code of each answer. One server, holding the object obj, serves the whole suite
// through a static pointer, so a test must leave obj unchanged; tests that need other start-up
// options start their own. ossRequest signs what it sends unless sign is false. Tests of what a
// signature covers turn that off and build the Authorization header by hand, so the signed and the
// sent request can differ.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = orvtest::OssServer::Start().release();
    // Stops here if the server did not start, since the upload below would go through a null
    // pointer.
    ASSERT_NE(server_, nullptr);
    server_->putObject(kBucket, "obj", "payload");
  }
  static void TearDownTestSuite() {
    // The set-up released the smart pointer's ownership, so the server has to be deleted by hand.
    delete server_;
    server_ = nullptr;
  }
  static orvtest::OssServer* server_;
};
orvtest::OssServer* AuthTest::server_ = nullptr;

// The date rows bracket the allowed skew: 14 minutes behind (840 s) passes, 16 minutes (960 s)
// either way is refused. The dates are computed when the table is built, before the first request,
// so the offsets need slack for the time that earlier rows take.
TEST_F(AuthTest, CredentialCases) {
  struct Case {
    const char* name;
    std::string keyId, secret, token, date;
    bool sign;
    long status;
    std::string code, message;
  } cases[] = {
      {"sts key with its token", orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken, "", true,
       200, "", ""},
      {"plain key", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "", "", true, 200, "", ""},
      {"unknown key id", "NoSuchKey", "x", "", "", true, 403, "InvalidAccessKeyId",
       "The OSS Access Key Id you provided does not exist in our records."},
      {"wrong secret", orvtest::kPlainKeyId, "wrong", "", "", true, 403, "SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your key and "
       "signing "
       "method."},
      {"token key without token", orvtest::kStsKeyId, orvtest::kStsKeySecret, "", "", true, 403,
       "InvalidSecurityToken", "The security token you provided is invalid."},
      {"token key with another token", orvtest::kStsKeyId, orvtest::kStsKeySecret, "other", "", true, 403,
       "InvalidSecurityToken", "The security token you provided is invalid."},
      {"plain key with a token", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "tok", "", true, 403,
       "InvalidSecurityToken", "The security token you provided is invalid."},
      {"expired key", orvtest::kExpiredKeyId, orvtest::kExpiredKeySecret, orvtest::kExpiredToken, "", true,
       403, "SecurityTokenExpired", "The security token you provided has expired."},
      {"date 16 min ahead", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "", orvtest::httpDateNow(16 * 60),
       true, 403, "RequestTimeTooSkewed",
       "The difference between the request time and the current time is too large."},
      {"date 16 min behind", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "",
       orvtest::httpDateNow(-16 * 60), true, 403, "RequestTimeTooSkewed",
       "The difference between the request time and the current time is too large."},
      {"date 14 min behind", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "",
       orvtest::httpDateNow(-14 * 60), true, 200, "", ""},
      {"malformed date", orvtest::kPlainKeyId, orvtest::kPlainKeySecret, "", "yesterday", true, 403,
       "AccessDenied", ""},
      {"anonymous", "", "", "", "", false, 403, "AccessDenied", ""},
  };
  for (const auto& c : cases) {
    auto r = server_->request("GET", kBucket, "obj");
    r.keyId = c.keyId;
    r.secret = c.secret;
    r.token = c.token;
    r.date = c.date;
    r.sign = c.sign;
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.errorCode(), c.code) << c.name;
    // An empty message leaves the text unchecked; the malformed date, for one, is judged by status
    // and code alone.
    if (!c.message.empty()) {
      EXPECT_EQ(res.errorMessage(), c.message) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(res.body, "payload") << c.name;
    }
    // A refusal never echoes a secret or a token.
    EXPECT_EQ(res.body.find(orvtest::kStsKeySecret), std::string::npos) << c.name;
    EXPECT_EQ(res.body.find(orvtest::kPlainKeySecret), std::string::npos) << c.name;
    EXPECT_EQ(res.body.find(orvtest::kStsToken), std::string::npos) << c.name;
  }
}

// The signature is computed over signedHeaders, then the request goes out with sentHeaders, so a
// 200 means the difference lies outside the signature. X-Custom may be added afterwards, while a
// changed or added x-oss- header, or text/plain turned into text/html, gives 403.
TEST_F(AuthTest, SignatureCoversWhatTheClientSent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> signedHeaders, sentHeaders;
    long status;
  } cases[] = {
      {"x-oss header signed and sent", {{"x-oss-meta-a", "1"}}, {{"x-oss-meta-a", "1"}}, 200},
      {"x-oss header changed after signing", {{"x-oss-meta-a", "1"}}, {{"x-oss-meta-a", "2"}}, 403},
      {"x-oss header added after signing", {}, {{"x-oss-meta-a", "1"}}, 403},
      {"other header added after signing", {}, {{"X-Custom", "1"}}, 200},
      {"content type differs", {{"Content-Type", "text/plain"}}, {{"Content-Type", "text/html"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = server_->request("PUT", kBucket, "signed");
    r.body = "x";
    r.headers = c.signedHeaders;
    // One date string serves both signing and sending; reading the clock twice could straddle a
    // second and break the signature for an unrelated reason.
    std::string date = orvtest::httpDateNow();
    std::string sig = orvtest::hmacSha1Base64(r.secret, orvtest::stringToSignFor(r, date));
    // A second signing by ossRequest would cover the sent headers and hide the difference under
    // test.
    r.sign = false;
    r.date = date;
    r.headers = c.sentHeaders;
    r.headers.emplace_back("Authorization", "OSS " + r.keyId + ":" + sig);
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
}

TEST_F(AuthTest, XOssDateWinsOverDateAndIsSigned) {
  // The vendor's Node.js client sends x-oss-date and no usable Date.
  auto r = server_->request("GET", kBucket, "obj");
  std::string now = orvtest::httpDateNow();
  r.headers = {{"x-oss-date", now}};
  r.date = "Thu, 17 Nov 2005 18:49:58 GMT";  // a stale Date must not matter
  // Signs with the x-oss-date value as the date. If the server went by the Date header instead,
  // the 2005 time would be far outside the allowed skew and the request refused.
  std::string toSign = orvtest::stringToSignFor(r, now);
  r.sign = false;
  r.headers.emplace_back("Authorization", "OSS " + r.keyId + ":" + orvtest::hmacSha1Base64(r.secret, toSign));
  auto res = orvtest::ossRequest(r);
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(AuthTest, SubResourcesAreSignedAndOtherParametersAreNot) {
  // ListParts signs uploadId but not max-parts: adding max-parts after signing still passes,
  // changing uploadId does not.
  auto init = server_->request("POST", kBucket, "mp");
  init.query = {{"uploads", ""}};
  auto res = orvtest::ossRequest(init);
  ASSERT_EQ(res.status, 200);
  // The opening tag is 10 characters long, so the id starts 10 past the match and runs for 32
  // characters.
  std::string id = res.body.substr(res.body.find("<UploadId>") + 10, 32);
  auto list = server_->request("GET", kBucket, "mp");
  list.query = {{"uploadId", id}};
  std::string date = orvtest::httpDateNow();
  std::string sig = orvtest::hmacSha1Base64(list.secret, orvtest::stringToSignFor(list, date));
  list.sign = false;
  list.date = date;
  list.headers = {{"Authorization", "OSS " + list.keyId + ":" + sig}};
  list.query = {{"uploadId", id}, {"max-parts", "5"}};
  EXPECT_EQ(orvtest::ossRequest(list).status, 200);
  // The Authorization header still carries the signature made for the real id. The expected code
  // also shows that the signature is checked before the upload is looked up.
  list.query = {{"uploadId", std::string(32, 'A')}};
  EXPECT_EQ(orvtest::ossRequest(list).errorCode(), "SignatureDoesNotMatch");
}

// Extra credentials are a start-up option, hence a separate server. obj is not uploaded there,
// because a wrong secret gets each request refused at the signature.
TEST_F(AuthTest, SignatureMismatchEchoesNoTokenAndNoSignature) {
  orvtest::ServerOptions opts;
  // Tokens that overlap the mask used in the echo must not trip up the masking.
  opts.extraCredentials = nlohmann::json::array(
      {{{"accessKeyId", "STS.star"}, {"accessKeySecret", "s"}, {"securityToken", "*"}},
       {{"accessKeyId", "STS.stars"}, {"accessKeySecret", "s"}, {"securityToken", "**"}}});
  auto server = orvtest::OssServer::Start(opts);
  ASSERT_TRUE(server);
  struct Case {
    std::string keyId, token;
  } cases[] = {{orvtest::kStsKeyId, orvtest::kStsToken}, {"STS.star", "*"}, {"STS.stars", "**"}};
  for (const auto& c : cases) {
    auto r = server->request("GET", kBucket, "obj");
    r.keyId = c.keyId;
    r.token = c.token;
    r.secret = "wrong";
    std::string date = orvtest::httpDateNow();
    r.date = date;
    // ossRequest signs with the same secret and date, so this is the signature it sends and the
    // one that must not come back.
    std::string sig = orvtest::hmacSha1Base64(r.secret, orvtest::stringToSignFor(r, date));
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.errorCode(), "SignatureDoesNotMatch") << c.keyId;
    EXPECT_NE(res.body.find("x-oss-security-token:****"), std::string::npos) << res.body;
    // A token of one or two stars is itself found inside the four-star mask, so only a longer one
    // can be searched for.
    if (c.token.size() > 2) {
      EXPECT_EQ(res.body.find(c.token), std::string::npos) << c.keyId;
    }
    EXPECT_EQ(res.body.find(sig), std::string::npos) << c.keyId;
  }
}

TEST_F(AuthTest, MalformedAuthorizationIsAClearError) {
  // In turn: no colon, another scheme, and an empty key id before the colon. These get 400, unlike
  // the 403 for a request with no Authorization header.
  for (const char* value : {"OSS nocolon", "Bearer abc", "OSS :sig"}) {
    auto r = server_->request("GET", kBucket, "obj");
    r.sign = false;
    r.headers = {{"Authorization", value}};
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.status, 400) << value;
    EXPECT_EQ(res.errorCode(), "InvalidArgument") << value;
  }
}

TEST_F(AuthTest, AdminPathsNeedTheAdminSwitch) {
  orvtest::ServerOptions opts;
  opts.admin = false;
  auto plain = orvtest::OssServer::Start(opts);
  ASSERT_TRUE(plain);
  // Without --admin, /_orv/ is an ordinary request and an unsigned one is refused.
  auto res = orvtest::httpRequest("GET", plain->endpoint() + "/_orv/stats");
  EXPECT_EQ(res.status, 403);
  res = orvtest::httpRequest("POST", plain->endpoint() + "/_orv/faults", {}, R"({"status":500})");
  EXPECT_EQ(res.status, 403);
  // The same unsigned request succeeds on the shared server, so the refusals above come from the
  // switch and not from the path.
  EXPECT_EQ(orvtest::httpRequest("GET", server_->endpoint() + "/_orv/stats").status, 200);
}

}  // namespace
