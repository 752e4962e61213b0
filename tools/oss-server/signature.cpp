/*
 * Rebuilds the text a client signs for a V1 request, signs it and compares signatures, and
 * converts dates and bytes to and from text. stringToSign joins the verb, three header values, the
 * canonical headers and the canonical resource; signV1 turns that text into a Base64 MAC, which
 * signaturesEqual can compare with the part that parseAuthorization cuts out of the header. The
 * functions keep no changing state between calls. The parsers report bad input by returning false,
 * and the two date parsers write their result only on success.
 */
#include "signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "checksum.h"

namespace orvserver {
namespace {

// The cast matters because std::tolower is undefined for negative values other than EOF, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names match by exact case, so "uploadId" counts and "uploadid" does not. A parameter whose name
// is absent here stays out of the signed text, so adding or removing a name changes which
// signatures match.
const std::set<std::string>& subResources() {
  static const std::set<std::string> kNames = {"acl",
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
                                               "response-content-encoding",
                                               "restore",
                                               "versionId",
                                               "versioning",
                                               "versions",
                                               "policy",
                                               "encryption",
                                               "inventory",
                                               "worm",
                                               "wormId",
                                               "wormExtend",
                                               "objectInfo"};
  return kNames;
}

// Compares just the first three characters, case included, so m may point into a longer string.
// The result is zero-based as tm_mon needs: "Nov" gives 10, and an unknown name gives -1.
int monthIndex(const char* m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (std::strncmp(m, kMonths[i], 3) == 0) return i;
  return -1;
}

// The length test comes first so that the loop cannot index past the end of a short string.
bool allDigits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Callers check the same range with allDigits first, because std::stoi throws when it finds no
// digits. The ranges used here have at most four digits, so the value fits an int.
int num(const std::string& s, size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); }

}  // namespace

bool isSubResource(const std::string& name) { return subResources().count(name) != 0; }

// The map puts the lower-cased names in byte order, whatever order the headers arrived in.
// Repeated names are joined in arrival order: "X-Oss-Meta-A: 1" followed by "x-oss-meta-a: 2"
// gives the single line "x-oss-meta-a:1,2". Values are used as they come, without trimming.
std::string canonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> picked;
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    if (n.compare(0, 6, "x-oss-") != 0) continue;
    auto it = picked.find(n);
    if (it == picked.end()) {
      picked.emplace(n, value);
    } else {
      it->second += "," + value;
    }
  }
  std::string out;
  for (const auto& [n, v] : picked) out += n + ":" + v + "\n";
  return out;
}

// Bucket "b", key "k" and the query partNumber=2, uploadId=7, foo=1 give
// "/b/k?partNumber=2&uploadId=7", as foo is not a sub-resource. With an empty bucket the key is
// ignored and the path is just "/".
std::string canonicalResource(const std::string& bucket, const std::string& key,
                              const std::multimap<std::string, std::string>& query) {
  std::string out = "/";
  if (!bucket.empty()) {
    out += bucket + "/";
    out += key;
  }
  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& [n, v] : query)
    if (isSubResource(n)) subs.emplace_back(n, v);
  // The multimap orders names but keeps equal names in insertion order; sorting the pairs also
  // orders their values, so the text does not depend on arrival order.
  std::sort(subs.begin(), subs.end());
  for (size_t i = 0; i < subs.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += subs[i].first;
    // An empty value leaves the bare name, so both "?acl" and "?acl=" are signed as "?acl".
    if (!subs[i].second.empty()) out += "=" + subs[i].second;
  }
  return out;
}

// No separator stands between the headers and the resource, because each canonical header line
// ends with its own newline. With no x-oss- headers the resource directly follows the date line.
std::string stringToSign(const SignedRequest& req) {
  return req.method + "\n" + req.contentMd5 + "\n" + req.contentType + "\n" + req.date + "\n" +
         canonicalOssHeaders(req.headers) + canonicalResource(req.bucket, req.key, req.query);
}

// The MAC is raw bytes and may contain zeros, so its length is passed on explicitly. SHA-1 yields
// 20 bytes, which become 28 Base64 characters.
std::string signV1(const std::string& secret, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

// CRYPTO_memcmp reads the same number of bytes from both buffers, so unequal lengths must be
// turned away before it runs.
bool signaturesEqual(const std::string& expected, const std::string& provided) {
  if (expected.size() != provided.size()) return false;
  return CRYPTO_memcmp(expected.data(), provided.data(), expected.size()) == 0;
}

// Splits at the last colon, which works because Base64 has none: "OSS a:b:c" gives the id "a:b"
// and the signature "c". Both outputs are already written when a blank in the id makes the result
// false, so use them only after true.
bool parseAuthorization(const std::string& value, std::string* keyId, std::string* signature) {
  if (value.compare(0, 4, "OSS ") != 0) return false;
  std::string rest = value.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  *keyId = rest.substr(0, colon);
  *signature = rest.substr(colon + 1);
  return keyId->find_first_of(" \t") == std::string::npos;
}

// The length is tested first, which makes every fixed index below valid. The weekday letters are
// not examined.
bool parseHttpDate(const std::string& s, std::time_t* out) {
  // "Sun, 22 Nov 2015 08:16:38 GMT": fixed layout, 29 characters.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.compare(25, 4, " GMT") != 0)
    return false;
  if (!allDigits(s, 5, 2) || !allDigits(s, 12, 4) || !allDigits(s, 17, 2) || !allDigits(s, 20, 2) ||
      !allDigits(s, 23, 2))
    return false;
  int month = monthIndex(s.c_str() + 8);
  if (month < 0) return false;
  // The fields are in UTC, and timegm reads them so; mktime would apply the local time zone.
  std::tm tm{};
  tm.tm_mday = num(s, 5, 2);
  tm.tm_mon = month;
  // tm_year counts from 1900, so 2015 is stored as 115.
  tm.tm_year = num(s, 12, 4) - 1900;
  tm.tm_hour = num(s, 17, 2);
  tm.tm_min = num(s, 20, 2);
  tm.tm_sec = num(s, 23, 2);
  // A seconds value of 60 is let through for leap seconds, and timegm carries it into the next
  // minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return false;
  *out = timegm(&tm);
  return true;
}

// The fixed name tables keep the output in English, whereas strftime's %a and %b follow the
// process locale. gmtime_r fills a local struct, so concurrent calls share no buffer.
std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The shortest accepted form has 20 characters, and the size test guards the fixed indexes after
// it. A fraction is checked but dropped, as time_t holds whole seconds here.
bool parseRfc3339Utc(const std::string& s, std::time_t* out) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || (s.back() != 'Z' && s.back() != 'z'))
    return false;
  if (!allDigits(s, 0, 4) || !allDigits(s, 5, 2) || !allDigits(s, 8, 2) || !allDigits(s, 11, 2) ||
      !allDigits(s, 14, 2) || !allDigits(s, 17, 2))
    return false;
  // Nineteen characters precede the dot and one Z ends the text, so size - 21 is the number of
  // fraction digits: "2030-01-01T00:00:00.5Z" has 22 characters and one digit. Size 21 would be a
  // dot without digits and is refused.
  if (s.size() > 20) {
    if (s[19] != '.' || !allDigits(s, 20, s.size() - 21) || s.size() == 21) return false;
  }
  std::tm tm{};
  tm.tm_year = num(s, 0, 4) - 1900;
  // Months go from 1-12 to 0-11; "00" becomes -1, which the range check below rejects.
  tm.tm_mon = num(s, 5, 2) - 1;
  tm.tm_mday = num(s, 8, 2);
  tm.tm_hour = num(s, 11, 2);
  tm.tm_min = num(s, 14, 2);
  tm.tm_sec = num(s, 17, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  *out = timegm(&tm);
  return true;
}

// The milliseconds are a literal ".000", since the input has no finer part than seconds.
std::string formatIso8601(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// Bytes 0x4F 0x53 give "4f 53". Going through unsigned char keeps the shifted value in 0-15; a
// negative char would index before the table.
std::string hexSpaced(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace orvserver
