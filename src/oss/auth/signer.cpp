/*
 * Builds the exact text a request signature covers and turns it into the Authorization header
 * value. The result of CanonicalResource travels in StringToSignInput to StringToSign, which joins
 * it with the verb, the date and the x-oss-* headers; SignatureV1 computes the keyed hash of that
 * text and AuthorizationHeaderValue wraps it. The service derives the same text from the request
 * it receives, so case, order and separators must match byte for byte. Nothing is kept between
 * calls.
 */
#include "oss/auth/signer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "oss/auth/digest.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

std::string ToLower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The match is exact and case-sensitive. A name missing here, such as "prefix", stays out of the
// signed text, so a new parameter that the service does sign has to be added or the signatures
// will differ.
bool IsSubResource(const std::string& name) {
  static const char* const kNames[] = {"acl",
                                       "uploads",
                                       "location",
                                       "cors",
                                       "logging",
                                       "website",
                                       "referer",
                                       "lifecycle",
                                       "delete",
                                       "append",
                                       "tagging",
                                       "objectMeta",
                                       "uploadId",
                                       "partNumber",
                                       "security-token",
                                       "position",
                                       "img",
                                       "style",
                                       "styleName",
                                       "replication",
                                       "replicationProgress",
                                       "replicationLocation",
                                       "cname",
                                       "bucketInfo",
                                       "comp",
                                       "qos",
                                       "live",
                                       "status",
                                       "vod",
                                       "startTime",
                                       "endTime",
                                       "symlink",
                                       "x-oss-process",
                                       "response-content-type",
                                       "response-content-language",
                                       "response-expires",
                                       "response-cache-control",
                                       "response-content-disposition",
                                       "response-content-encoding"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

std::string CanonicalResource(const std::string& bucket, const std::string& key,
                              const std::vector<QueryParameter>& query) {
  std::string resource = "/";
  // Without a bucket the key is ignored and the path stays "/"; with a bucket and an empty key it
  // is "/bucket/".
  if (!bucket.empty()) {
    resource += bucket;
    resource += '/';
    resource += key;
  }
  std::vector<const QueryParameter*> subResources;
  for (const QueryParameter& parameter : query) {
    if (IsSubResource(parameter.name)) subResources.push_back(&parameter);
  }
  // Sorts by byte value, whatever order the caller used: uploadId=X, partNumber=2 becomes
  // "?partNumber=2&uploadId=X". Being stable, it keeps repeated names in the order given.
  std::stable_sort(subResources.begin(), subResources.end(),
                   [](const QueryParameter* a, const QueryParameter* b) { return a->name < b->name; });
  char separator = '?';
  for (const QueryParameter* parameter : subResources) {
    resource += separator;
    separator = '&';
    resource += parameter->name;
    // An empty value is signed like a missing one, as the bare name without '='.
    if (parameter->hasValue && !parameter->value.empty()) {
      resource += '=';
      resource += parameter->value;
    }
  }
  return resource;
}

std::string CanonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  for (const auto& header : headers) {
    std::string name = ToLower(header.first);
    // Lower-casing comes first so that "X-Oss-Meta-A" is recognized too. A name shorter than six
    // characters simply compares unequal.
    if (name.compare(0, 6, "x-oss-") == 0) signedHeaders.emplace_back(std::move(name), header.second);
  }
  // Headers with the same name keep the order they were given in, and each gets its own line.
  std::stable_sort(signedHeaders.begin(), signedHeaders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& header : signedHeaders) {
    block += header.first;
    block += ':';
    block += header.second;
    block += '\n';
  }
  return block;
}

// The field order is fixed, and an empty MD5 or content type still leaves its line: a GET with
// neither gives "GET\n\n\n<date>\n/bucket/key". No separator is added after the header block
// because each of its lines already ends in a newline.
std::string StringToSign(const StringToSignInput& input) {
  std::string text;
  text.reserve(256);
  text += input.verb;
  text += '\n';
  text += input.contentMd5;
  text += '\n';
  text += input.contentType;
  text += '\n';
  text += input.date;
  text += '\n';
  text += CanonicalOssHeaders(input.headers);
  text += input.canonicalResource;
  return text;
}

std::string SignatureV1(const std::string& accessKeySecret, const std::string& stringToSign) {
  // The MAC is 20 raw bytes, which Base64 turns into 28 characters.
  std::string mac = HmacSha1(accessKeySecret, stringToSign);
  return Base64Encode(mac.data(), mac.size());
}

std::string AuthorizationHeaderValue(const std::string& accessKeyId, const std::string& signature) {
  return "OSS " + accessKeyId + ":" + signature;
}

std::string HttpDate(std::time_t when) {
  // Fixed English tables are used because strftime would follow the process locale, and the date
  // is part of the signed text.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // A failed conversion falls back to a zeroed tm, which keeps both table indexes in range and
  // prints "Sun, 00 Jan 1900 00:00:00 GMT".
  if (!orv::platform::FileService::Default().UtcTime(static_cast<int64_t>(when), &utc)) utc = std::tm{};
  // A date with a four-digit year takes 29 characters plus the terminator; snprintf cuts off
  // anything beyond the buffer.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace OSS
}  // namespace AlibabaCloud
