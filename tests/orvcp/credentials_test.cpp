// Where orvcp takes its credentials from: the vendor tools' OSS_* names
// first, orvcp's own ORV_* names as the fallback, never a pair mixed from
// the two.

#include "credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Every variable a case below may set. SetEnvironment clears only these, so a name used in a case
// but absent here would leak into later cases, and a value from the developer's shell would go
// unnoticed.
const char* const kNames[] = {"OSS_ACCESS_KEY_ID",  "OSS_ACCESS_KEY_SECRET", "OSS_SESSION_TOKEN",
                              "OSS_ENDPOINT",       "ORV_ACCESS_KEY_ID",     "ORV_ACCESS_KEY_SECRET",
                              "ORV_SECURITY_TOKEN", "ORV_ENDPOINT"};

// Sets exactly the given variables for one case.
void SetEnvironment(const std::map<std::string, std::string>& values) {
  // Clearing comes first, so a case sees nothing of the one before it. The environment belongs to
  // the whole process and is not restored, which is why each test sets its own before loading
  // credentials.
  for (const char* name : kNames) ::unsetenv(name);
  for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

// Each value carries the prefix of its set, so a result mixed from both sets shows up in the
// comparison.
const std::map<std::string, std::string> kOss = {{"OSS_ACCESS_KEY_ID", "oss-id"},
                                                 {"OSS_ACCESS_KEY_SECRET", "oss-secret"},
                                                 {"OSS_SESSION_TOKEN", "oss-token"},
                                                 {"OSS_ENDPOINT", "https://oss.example"}};
const std::map<std::string, std::string> kOrv = {{"ORV_ACCESS_KEY_ID", "orv-id"},
                                                 {"ORV_ACCESS_KEY_SECRET", "orv-secret"},
                                                 {"ORV_SECURITY_TOKEN", "orv-token"},
                                                 {"ORV_ENDPOINT", "https://orv.example"}};

// The two maps have no key in common, so insert, which would keep an existing entry, adds all four
// ORV names and the result holds eight.
std::map<std::string, std::string> Both() {
  std::map<std::string, std::string> all = kOss;
  all.insert(kOrv.begin(), kOrv.end());
  return all;
}

// The endpoint is chosen apart from the key: the override first, then OSS_ENDPOINT, then
// ORV_ENDPOINT. The last row therefore pairs an OSS key with the ORV endpoint.
TEST(OrvcpCredentials, OssNamesWinAndOrvNamesAreTheFallback) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    std::string endpointOverride;
    // Filled by position as id, secret, token, endpoint; reordering the fields of Credentials
    // would silently shift every row.
    orvcp::Credentials expected;
  } cases[] = {
      {"only OSS_*", kOss, "", {"oss-id", "oss-secret", "oss-token", "https://oss.example"}},
      {"only ORV_*", kOrv, "", {"orv-id", "orv-secret", "orv-token", "https://orv.example"}},
      {"both", Both(), "", {"oss-id", "oss-secret", "oss-token", "https://oss.example"}},
      {"--endpoint over both",
       Both(),
       "http://127.0.0.1:1",
       {"oss-id", "oss-secret", "oss-token", "http://127.0.0.1:1"}},
      {"OSS key with the ORV endpoint",
       {{"OSS_ACCESS_KEY_ID", "oss-id"},
        {"OSS_ACCESS_KEY_SECRET", "oss-secret"},
        {"OSS_SESSION_TOKEN", "t"},
        {"ORV_ENDPOINT", "https://orv.example"}},
       "",
       {"oss-id", "oss-secret", "t", "https://orv.example"}},
  };
  for (const auto& c : cases) {
    SetEnvironment(c.env);
    orvcp::Credentials found;
    std::string error;
    // The first argument asks for a token as well. A failed load ends the test, since the fields
    // compared below would mean nothing.
    ASSERT_TRUE(orvcp::LoadCredentials(true, c.endpointOverride, &found, &error)) << c.what << ": " << error;
    EXPECT_EQ(found.accessKeyId, c.expected.accessKeyId) << c.what;
    EXPECT_EQ(found.accessKeySecret, c.expected.accessKeySecret) << c.what;
    EXPECT_EQ(found.securityToken, c.expected.securityToken) << c.what;
    EXPECT_EQ(found.endpoint, c.expected.endpoint) << c.what;
  }
}

// The key id decides which set is in use. With OSS_ACCESS_KEY_ID present, an ORV secret is not
// considered and the OSS secret is reported missing; with only the ORV id, ORV names are reported.
// With neither, the OSS names are listed along with their alternatives.
TEST(OrvcpCredentials, MissingNamesAreListedFromTheSetInUse) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    // When false, an absent token is left out of the list, as in the second row.
    bool needToken;
    std::string error;
  } cases[] = {
      {"nothing set",
       {},
       true,
       "missing credentials in the environment: OSS_ACCESS_KEY_ID (or ORV_ACCESS_KEY_ID), "
       "OSS_ACCESS_KEY_SECRET, "
       "OSS_SESSION_TOKEN, OSS_ENDPOINT (or ORV_ENDPOINT, --endpoint)"},
      // A secret from the other set would make a pair that never matches.
      {"OSS id with an ORV secret",
       {{"OSS_ACCESS_KEY_ID", "oss-id"}, {"ORV_ACCESS_KEY_SECRET", "orv-secret"}, {"ORV_ENDPOINT", "e"}},
       false,
       "missing credentials in the environment: OSS_ACCESS_KEY_SECRET"},
      {"ORV set without its token",
       {{"ORV_ACCESS_KEY_ID", "i"}, {"ORV_ACCESS_KEY_SECRET", "s"}, {"ORV_ENDPOINT", "e"}},
       true,
       "missing credentials in the environment: ORV_SECURITY_TOKEN"},
  };
  for (const auto& c : cases) {
    SetEnvironment(c.env);
    orvcp::Credentials found;
    std::string error;
    EXPECT_FALSE(orvcp::LoadCredentials(c.needToken, "", &found, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A download needs no token.
  SetEnvironment({{"ORV_ACCESS_KEY_ID", "i"}, {"ORV_ACCESS_KEY_SECRET", "s"}, {"ORV_ENDPOINT", "e"}});
  orvcp::Credentials found;
  std::string error;
  // The same variables failed in the last row above for want of the token alone, so only the
  // changed first argument makes this load succeed.
  EXPECT_TRUE(orvcp::LoadCredentials(false, "", &found, &error)) << error;
}

// What orvcp prints of a failure: the credentials it was given are hidden,
// and text around a credential too short to be one stays as the service
// wrote it.
TEST(OrvcpCredentials, ShownTextHidesCredentialsAndNothingElse) {
  const struct {
    const char* what;
    std::string text;
    // Entries too short to be a credential are skipped: replacing "tok" would turn "token" into
    // "***en", and an empty string matches at every position.
    std::vector<std::string> secrets;
    std::string shown;
  } cases[] = {
      {"secret and token",
       "key s3cr3t-k3y and t0k3n-value",
       {"s3cr3t-k3y", "t0k3n-value"},
       "key *** and ***"},
      {"short token inside a word",
       "The security token you provided is invalid.",
       {"s3cr3t-k3y", "tok"},
       "The security token you provided is invalid."},
      {"short secret", "c in Succeed", {"c", ""}, "c in Succeed"},
      {"signature parameter", "GET /k?Signature=abc%2B&x=1", {}, "GET /k?Signature=***&x=1"},
  };
  // The signature row passes no secrets at all, so its value is hidden by the parameter's name, up
  // to the next '&'; x=1 stays readable.
  for (const auto& c : cases) {
    EXPECT_EQ(orvcp::RedactSecrets(c.text, c.secrets), c.shown) << c.what;
  }
}

}  // namespace
