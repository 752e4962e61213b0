// Header signature V1 as the server recomputes it: the same string-to-sign a
// client builds, from the request as it arrived.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvserver {

struct SignedRequest {
  std::string method;                                        // upper-case verb
  std::string contentMd5;                                    // header value or empty
  std::string contentType;                                   // header value or empty
  std::string date;                                          // x-oss-date when present, else Date
  std::vector<std::pair<std::string, std::string>> headers;  // every header, any case
  std::string bucket;                                        // empty for service-level requests
  std::string key;                                // decoded object name, empty for bucket-level requests
  std::multimap<std::string, std::string> query;  // decoded query parameters
};

// Query names that take part in the canonical resource.
bool isSubResource(const std::string& name);

std::string canonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
std::string canonicalResource(const std::string& bucket, const std::string& key,
                              const std::multimap<std::string, std::string>& query);
std::string stringToSign(const SignedRequest& req);

// Base64(HMAC-SHA1(secret, data)).
std::string signV1(const std::string& secret, const std::string& data);
// Constant-time comparison so a timing probe learns nothing about the expected value.
bool signaturesEqual(const std::string& expected, const std::string& provided);

// Parses "OSS <id>:<signature>". False when the value has another shape.
bool parseAuthorization(const std::string& value, std::string* keyId, std::string* signature);

// RFC 1123 dates ("Sun, 22 Nov 2015 08:16:38 GMT"), two-digit day required.
bool parseHttpDate(const std::string& text, std::time_t* out);
std::string formatHttpDate(std::time_t t);
// RFC 3339 UTC ("2030-01-01T00:00:00Z", fractional seconds allowed).
bool parseRfc3339Utc(const std::string& text, std::time_t* out);
std::string formatIso8601(std::time_t t);

std::string hexSpaced(const std::string& bytes);

}  // namespace orvserver
