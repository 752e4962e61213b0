#pragma once

// Header signature (version 1): Authorization: OSS <id>:Base64(HMAC-SHA1(secret, string-to-sign)).

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace AlibabaCloud {
namespace OSS {

// Query parameters of a request as (name, value); a parameter without a
// value has hasValue false and is written bare ("uploads").
struct QueryParameter {
  std::string name;
  std::string value;
  bool hasValue = true;
};

// True for the query names the service includes in the canonical resource.
bool IsSubResource(const std::string& name);

// "/bucket/key[?sub-resources]" with the raw (decoded) key and values, the
// sub-resources sorted by name.
std::string CanonicalResource(const std::string& bucket, const std::string& key,
                              const std::vector<QueryParameter>& query);

// Headers as sent (any case of name). Only x-oss-* headers are signed, with
// lower-cased names, sorted, "name:value\n" each.
std::string CanonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

struct StringToSignInput {
  std::string verb;
  std::string contentMd5;
  std::string contentType;
  std::string date;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string canonicalResource;
};

std::string StringToSign(const StringToSignInput& input);
std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign);
std::string AuthorizationHeaderValue(const std::string& accessKeyId, const std::string& signature);

// RFC 1123 date in GMT with English names and a two-digit day.
std::string HttpDate(std::time_t when);

}  // namespace OSS
}  // namespace AlibabaCloud
