// The server's own V1 signature code, checked against the vendor's published vector.
#include "signature.h"

#include <gtest/gtest.h>

#include "checksum.h"
#include "credentials.h"
#include "test_files.h"

namespace orvserver {
namespace {

// Tests the signing, date, checksum and credential code by direct calls, without a running server.
// The first test takes one request through stringToSign and then signV1; the next ones examine the
// canonical resource, the x-oss- headers and the Authorization header separately, so a mismatch
// can be traced to one piece. The remaining tests use fixed vectors and tables of malformed input.
TEST(Signature, VendorVectorStringToSignAndHmac) {
  SignedRequest r;
  r.method = "PUT";
  r.contentMd5 = "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=";
  r.contentType = "text/html";
  r.date = "Thu, 17 Nov 2005 18:49:58 GMT";
  r.headers = {{"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
               {"X-OSS-Meta-Author", "foo@bar.com"},
               {"X-OSS-Magic", "abracadabra"},
               {"Content-Type", "text/html"}};
  r.bucket = "oss-example";
  r.key = "nelson";
  // The headers go in with mixed case and with Author before Magic, and come out in lower case and
  // sorted. Host is left out, and the content type appears once, on its own line, not among the
  // x-oss- lines.
  const std::string expected =
      "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
      "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson";
  EXPECT_EQ(stringToSign(r), expected);
  EXPECT_EQ(signV1("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", expected), "26NBxoKdsyly4EDv6inkoDft/yA=");
}

// The resource is the unescaped path plus those query parameters that count as sub-resources. An
// empty value gives a bare name, as in "?uploads" without an equals sign. Paging and encoding
// parameters such as max-parts are dropped: uploadId=ID with max-parts=2 leaves "?uploadId=ID".
TEST(Signature, CanonicalResourceKeepsOnlySortedSubResources) {
  struct Case {
    std::string bucket, key;
    // A multimap iterates in key order, so partNumber comes before uploadId whichever is listed
    // first in the row.
    std::multimap<std::string, std::string> query;
    std::string expected;
  } cases[] = {
      {"", "", {}, "/"},
      {"b", "", {}, "/b/"},
      {"b", "", {{"uploads", ""}}, "/b/?uploads"},
      {"b", "k", {{"uploads", ""}}, "/b/k?uploads"},
      {"b", "dir/a b+c", {}, "/b/dir/a b+c"},
      {"b", "k", {{"uploadId", "ID"}, {"partNumber", "3"}}, "/b/k?partNumber=3&uploadId=ID"},
      {"b", "k", {{"uploadId", "ID"}, {"max-parts", "2"}, {"part-number-marker", "1"}}, "/b/k?uploadId=ID"},
      {"b", "k", {{"uploadId", "ID"}, {"encoding-type", "url"}}, "/b/k?uploadId=ID"},
      {"b", "k", {{"uploadId", "ID"}, {"acl", ""}}, "/b/k?acl&uploadId=ID"},
      {"b", "k", {{"response-content-type", "text/plain"}}, "/b/k?response-content-type=text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalResource(c.bucket, c.key, c.query), c.expected)
        << "bucket '" << c.bucket << "' key '" << c.key << "'";
  }
}

TEST(Signature, OssHeadersAreLowerCasedSortedAndOnlyXOss) {
  // Every kept header ends with a newline, so the resource can follow directly in the string to
  // sign.
  EXPECT_EQ(canonicalOssHeaders({{"X-Oss-Date", "d"},
                                 {"Content-Type", "t"},
                                 {"x-oss-security-token", "tok"},
                                 {"X-OSS-Meta-B", "b"},
                                 {"x-oss-meta-a", "a"}}),
            "x-oss-date:d\nx-oss-meta-a:a\nx-oss-meta-b:b\nx-oss-security-token:tok\n");
  // Without x-oss- headers the result is empty, not a blank line, which would change the signed
  // text.
  EXPECT_EQ(canonicalOssHeaders({{"Date", "d"}}), "");
}

// The value must start with the OSS scheme and have a non-empty id and signature around the colon.
// The id may contain dots and the signature may contain slashes, plus signs and equals signs.
TEST(Signature, AuthorizationHeaderShapes) {
  struct Case {
    std::string value;
    bool ok;
    std::string id, sig;
  } cases[] = {
      {"OSS abc:def=", true, "abc", "def="},
      {"OSS STS.x:y/z+=", true, "STS.x", "y/z+="},
      {"OSS abc", false, "", ""},
      {"OSS :sig", false, "", ""},
      {"OSS abc:", false, "", ""},
      {"AWS abc:def", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string id, sig;
    EXPECT_EQ(parseAuthorization(c.value, &id, &sig), c.ok) << c.value;
    // On failure the contents of id and sig are left unspecified, so they are compared for
    // accepted values only.
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(sig, c.sig);
    }
  }
}

TEST(Signature, HttpDatesNeedTheExactLayout) {
  std::time_t t = 0;
  ASSERT_TRUE(parseHttpDate("Thu, 17 Nov 2005 18:49:58 GMT", &t));
  EXPECT_EQ(t, 1132253398);
  EXPECT_EQ(formatHttpDate(t), "Thu, 17 Nov 2005 18:49:58 GMT");
  // Each entry breaks one rule or more: a one-digit day, no zone, another layout, an unknown
  // month, hour 25, and no text at all.
  for (const char* bad : {"Thu, 7 Nov 2005 18:49:58 GMT", "Thu, 17 Nov 2005 18:49:58", "2005-11-17T18:49:58Z",
                          "Thu, 17 Foo 2005 18:49:58 GMT", "Thu, 17 Nov 2005 25:49:58 GMT", ""}) {
    EXPECT_FALSE(parseHttpDate(bad, &t)) << bad;
  }
  ASSERT_TRUE(parseRfc3339Utc("2030-01-02T03:04:05Z", &t));
  EXPECT_EQ(t, 1893553445);
  // Fractional seconds are accepted, while the list below shows that a numeric offset is refused
  // even though it names a valid time.
  EXPECT_TRUE(parseRfc3339Utc("2030-01-02T03:04:05.123Z", &t));
  for (const char* bad :
       {"2030-01-02 03:04:05Z", "2030-01-02T03:04:05+08:00", "2030-13-02T03:04:05Z", "soon"}) {
    EXPECT_FALSE(parseRfc3339Utc(bad, &t)) << bad;
  }
}

TEST(Checksum, Crc64AndBase64Vectors) {
  // Zero bytes leave the running value unchanged, which is why an empty object has CRC 0.
  EXPECT_EQ(crc64Update(0, "", 0), 0u);
  EXPECT_EQ(crc64Update(0, "123456789", 9), 11051210869376104954ULL);
  // Continuing from a previous value equals one pass over the concatenation.
  std::string data = orvtest::randomBytes(100003, 5);
  uint64_t whole = crc64Update(0, data.data(), data.size());
  // 777 is 97 * 8 + 1, so the second call starts off an 8-byte boundary. Code that handles several
  // bytes per step must still give the same result.
  uint64_t split = crc64Update(crc64Update(0, data.data(), 777), data.data() + 777, data.size() - 777);
  EXPECT_EQ(whole, split);
  Md5 md5;
  md5.update("0123456789", 10);
  // The same digest is checked in two spellings: Base64 as used in Content-MD5, and below it
  // upper-case hex as used in the ETag.
  EXPECT_EQ(base64Encode(md5.finishRaw()), "eB5eJF1ptWaXm4bijSPyxw==");
  std::string raw;
  ASSERT_TRUE(base64Decode("eB5eJF1ptWaXm4bijSPyxw==", &raw));
  EXPECT_EQ(hexUpper(raw), "781E5E245D69B566979B86E28D23F2C7");
  EXPECT_FALSE(base64Decode("not base64!", &raw));
}

// An empty list is a valid file, but a single object outside an array is not. Each entry needs an
// id and a non-empty secret, an expiration must parse as a date, and the same id may not appear
// twice.
TEST(Credentials, FileShapesAreCheckedWithoutQuotingSecrets) {
  orvtest::TempDir dir;
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"([{"accessKeyId":"a","accessKeySecret":"s"}])", true},
      {R"([{"accessKeyId":"a","accessKeySecret":"s","securityToken":"t","expiration":"2030-01-01T00:00:00Z"}])",
       true},
      {R"([])", true},
      {R"({"accessKeyId":"a","accessKeySecret":"s"})", false},
      {R"([{"accessKeyId":"a"}])", false},
      {R"([{"accessKeyId":"a","accessKeySecret":""}])", false},
      {R"([{"accessKeyId":"a","accessKeySecret":"s","expiration":"tomorrow"}])", false},
      {R"([{"accessKeyId":"a","accessKeySecret":"s1"},{"accessKeyId":"a","accessKeySecret":"s2"}])", false},
      {R"([{"accessKeyId":"a","accessKeySecret":"TopSecretValue","securityToken":5}])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("c.json");
    ASSERT_TRUE(orvtest::writeFile(path, c.json));
    // A new store for each row keeps the id "a" from an earlier row from counting as a duplicate.
    CredentialStore store;
    std::string error;
    EXPECT_EQ(store.loadFile(path, &error), c.ok) << c.json << " -> " << error;
    // One row pairs this secret with a token of the wrong type; the error has to explain the
    // refusal without repeating the secret.
    EXPECT_EQ(error.find("TopSecretValue"), std::string::npos) << error;
  }
  CredentialStore store;
  std::string error;
  // A file that cannot be opened must give a message too, not just a false result.
  EXPECT_FALSE(store.loadFile(dir.file("missing.json"), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace orvserver
