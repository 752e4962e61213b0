// A tiny signed-request client for tests: talks to orv-oss-server (or any
// OSS-compatible peer) without the library under test, so a test can set up
// or inspect state independently of the code it checks.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

struct HttpResult {
  long status = 0;                             // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // transport error text, if any

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  // <Code> of an XML error body, or empty.
  std::string errorCode() const;
  std::string errorMessage() const;
};

// A caFile that turns certificate checks off.
inline constexpr const char kNoTlsCheck[] = "-";

// Unsigned request; headers as "Name: value". Sends an empty Expect unless one is given.
// caFile: the CA an https peer is checked against instead of the system's.
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {}, const std::string& body = "",
                       const std::string& caFile = "");

struct OssRequest {
  std::string endpoint;  // http://127.0.0.1:PORT
  std::string method = "GET";
  std::string bucket;
  std::string key;                                         // raw key; percent-encoded for the request line
  std::vector<std::pair<std::string, std::string>> query;  // raw values; empty value -> bare name
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string keyId;
  std::string secret;
  std::string token;           // sent as x-oss-security-token when not empty
  bool virtualHosted = false;  // Host: <bucket>.127.0.0.1:PORT and path /<key>
  std::string host;            // explicit Host header (the path follows virtualHosted)
  std::string date;            // Date header; empty: now
  bool sign = true;            // false: no Authorization header
  std::string caFile;          // https: the CA to check the server against (empty: the system's;
                               // kNoTlsCheck: none)
};

HttpResult ossRequest(const OssRequest& req);

// Base64(HMAC-SHA1(secret, stringToSign)).
std::string hmacSha1Base64(const std::string& secret, const std::string& data);
// The V1 string-to-sign our test client uses for `req` (date must be set).
std::string stringToSignFor(const OssRequest& req, const std::string& date);
std::string httpDateNow(long offsetSeconds = 0);
std::string percentEncodeKey(const std::string& key);

}  // namespace orvtest
