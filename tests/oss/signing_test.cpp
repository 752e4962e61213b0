// Request signing, addressing and key encoding: the parts a server checks
// byte for byte.

#include <gtest/gtest.h>

#include "oss/auth/digest.h"
#include "oss/auth/signer.h"
#include "oss/http/endpoint.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Checks the chain in three steps: the string to sign, its signature, and the header value. The
// signature is computed from the expected literal, not from StringToSign's result, so it tests the
// digest step alone. Content-Type is also among the headers but shows up just once, on its own
// line, because the sorted block takes x-oss- names.
TEST(Signing, VendorPublishedVector) {
  StringToSignInput input;
  input.verb = "PUT";
  input.contentMd5 = "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=";
  input.contentType = "text/html";
  input.date = "Thu, 17 Nov 2005 18:49:58 GMT";
  // Mixed case and unsorted on purpose: the canonical block lower-cases and sorts.
  input.headers = {
      {"X-OSS-Meta-Author", "foo@bar.com"}, {"X-OSS-Magic", "abracadabra"}, {"Content-Type", "text/html"}};
  input.canonicalResource = CanonicalResource("oss-example", "nelson", {});
  const std::string expected =
      "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
      "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson";
  ASSERT_EQ(StringToSign(input), expected);
  std::string signature = SignatureV1("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", expected);
  EXPECT_EQ(signature, "26NBxoKdsyly4EDv6inkoDft/yA=");
  EXPECT_EQ(AuthorizationHeaderValue("44CF9590006BF252F707", signature),
            "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

// An empty MD5 and an empty type each still end in a line break, hence three in a row after GET.
// The empty header block adds nothing, not even a break.
TEST(Signing, EmptyMd5AndTypeKeepTheirLines) {
  StringToSignInput input;
  input.verb = "GET";
  input.date = "Wed, 11 May 2011 07:59:25 GMT";
  input.canonicalResource = "/usrealtest?acl";
  EXPECT_EQ(StringToSign(input), "GET\n\n\nWed, 11 May 2011 07:59:25 GMT\n/usrealtest?acl");
}

// Names are matched without regard to case, and Range and Date are left out. Each kept header ends
// its own line, so a list with no match gives an empty string.
TEST(Signing, SecurityTokenAndOtherOssHeadersAreSignedSorted) {
  EXPECT_EQ(
      CanonicalOssHeaders(
          {{"x-oss-security-token", "tok"}, {"X-Oss-Date", "d"}, {"Range", "bytes=0-1"}, {"Date", "x"}}),
      "x-oss-date:d\nx-oss-security-token:tok\n");
  EXPECT_EQ(CanonicalOssHeaders({{"Content-Type", "a"}}), "");
}

// The key is signed raw, with its space and plus unescaped. Query parameters are filtered and
// sorted: uploadId and partNumber stay, with partNumber first, while max-parts,
// part-number-marker, encoding-type and prefix are dropped. A parameter whose last field is false
// is written as a bare name without '='. An empty key keeps the slash after the bucket.
TEST(Signing, CanonicalResourceTable) {
  struct Case {
    std::string bucket, key;
    std::vector<QueryParameter> query;
    std::string expected;
  } cases[] = {
      {"b", "dir/a b+c.bin", {}, "/b/dir/a b+c.bin"},
      {"b", "k", {{"uploads", "", false}}, "/b/k?uploads"},
      {"b", "k", {{"uploadId", "ID", true}, {"partNumber", "3", true}}, "/b/k?partNumber=3&uploadId=ID"},
      {"b",
       "k",
       {{"uploadId", "ID", true}, {"max-parts", "1000", true}, {"part-number-marker", "5", true}},
       "/b/k?uploadId=ID"},
      {"b", "k", {{"uploadId", "ID", true}, {"encoding-type", "url", true}}, "/b/k?uploadId=ID"},
      {"b",
       "k",
       {{"response-content-type", "text/plain", true}, {"acl", "", false}},
       "/b/k?acl&response-content-type=text/plain"},
      {"b", "", {{"uploads", "", false}, {"prefix", "x", true}}, "/b/?uploads"},
      {"", "", {}, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalResource(c.bucket, c.key, c.query), c.expected) << c.bucket << "/" << c.key;
  }
}

TEST(Signing, HttpDateIsRfc1123WithTwoDigitDay) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same instant as the date in the vector test above.
  EXPECT_EQ(HttpDate(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(HttpDate(391824000), "Wed, 02 Jun 1982 00:00:00 GMT");
}

// Md5Base64 encodes the 16 raw digest bytes, giving 24 characters, rather than the hex text. The
// three Base64 inputs cover each padding case: one byte gives two '=', two give one, three give
// none.
TEST(Digests, Md5AndBase64Vectors) {
  EXPECT_EQ(Md5Base64("0123456789"), "eB5eJF1ptWaXm4bijSPyxw==");
  EXPECT_EQ(Md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Md5HexUpper(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Base64Encode("f", 1), "Zg==");
  EXPECT_EQ(Base64Encode("fo", 2), "Zm8=");
  EXPECT_EQ(Base64Encode("foo", 3), "Zm9v");
}

// Unlike the signed resource, the request line carries the key escaped, byte by byte with
// upper-case hex, so a three-byte UTF-8 character becomes three escapes. The flag true keeps '/'
// as a separator, and a double slash is not collapsed.
TEST(KeyEncoding, RequestLineTable) {
  struct Case {
    std::string key, encoded;
  } cases[] = {
      {"a.bin", "a.bin"},
      {"dir/sub/a-b_c~d.mp4", "dir/sub/a-b_c~d.mp4"},
      {"a b+c.bin", "a%20b%2Bc.bin"},
      {"100%.txt", "100%25.txt"},
      {"q?x=1&y#z", "q%3Fx%3D1%26y%23z"},
      {"\xE8\xA7\x86\xE9\xA2\x91.mp4", "%E8%A7%86%E9%A2%91.mp4"},
      {"dir//x", "dir//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.key, true), c.encoded) << c.key;
  EXPECT_EQ(PercentEncode("a/b", false), "a%2Fb");
}

// The IP and localhost rows put the bucket in the path and leave the host unchanged; the domain
// rows put it in front of the host. The https passed to ParseEndpoint applies when the endpoint
// names no scheme, and a trailing slash is not doubled.
TEST(Endpoints, AddressingTable) {
  struct Case {
    std::string endpoint;
    std::string url;   // for bucket "bk", key "a b.mp4", ?uploads
    std::string host;  // Host header
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/bk/a%20b.mp4?uploads", "127.0.0.1:8080"},
      {"127.0.0.1:9000", "https://127.0.0.1:9000/bk/a%20b.mp4?uploads", "127.0.0.1:9000"},
      {"http://localhost:1234/", "http://localhost:1234/bk/a%20b.mp4?uploads", "localhost:1234"},
      {"http://[::1]:7000", "http://[::1]:7000/bk/a%20b.mp4?uploads", "[::1]:7000"},
      {"oss-cn-hangzhou.aliyuncs.com", "https://bk.oss-cn-hangzhou.aliyuncs.com/a%20b.mp4?uploads",
       "bk.oss-cn-hangzhou.aliyuncs.com"},
      {"HTTP://oss-cn-hangzhou.aliyuncs.com", "http://bk.oss-cn-hangzhou.aliyuncs.com/a%20b.mp4?uploads",
       "bk.oss-cn-hangzhou.aliyuncs.com"},
  };
  for (const Case& c : cases) {
    Endpoint endpoint = ParseEndpoint(c.endpoint, "https");
    ASSERT_TRUE(endpoint.valid) << c.endpoint;
    EXPECT_EQ(UrlFor(endpoint, "bk", "a b.mp4", {{"uploads", "", false}}), c.url) << c.endpoint;
    EXPECT_EQ(HostFor(endpoint, "bk"), c.host) << c.endpoint;
  }
  // In turn: empty text, an unsupported scheme, no host, a port with letters, and an unclosed
  // bracket.
  for (const char* bad : {"", "ftp://host", "http://", "http://host:12ab", "http://[::1"}) {
    EXPECT_FALSE(ParseEndpoint(bad, "https").valid) << bad;
  }
}

TEST(Endpoints, OnlyADottedQuadIsAddressedByPath) {
  struct Case {
    const char* host;
    bool pathStyle;
  } cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},  {"255.255.255.255", true},  {"10.1.2.3", true},
      {"256.0.0.1", false},  {"1.2.3", false},   {"1.2.3.4.5", false},       {"01.2.3.4", false},
      {"1.2.3.4a", false},   {"1..3.4", false},  {"1.2.3.", false},          {".1.2.3", false},
      {"1234.1.1.1", false}, {"a.b.c.d", false}, {"oss.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEndpoint(std::string("http://") + c.host + ":80", "https").pathStyle, c.pathStyle)
        << c.host;
  }
}

// In a query value '/' is escaped too, unlike in a key, so a+b/c= becomes a%2Bb%2Fc%3D.
TEST(Endpoints, QueryValuesAreEncoded) {
  Endpoint endpoint = ParseEndpoint("http://127.0.0.1:1", "https");
  EXPECT_EQ(UrlFor(endpoint, "bk", "k", {{"partNumber", "2", true}, {"uploadId", "a+b/c=", true}}),
            "http://127.0.0.1:1/bk/k?partNumber=2&uploadId=a%2Bb%2Fc%3D");
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
