/*
 * Tries out an OSS endpoint, bucket and set of credentials with a single signed GET for the
 * bucket's details, and sorts the outcome into a verdict. The settings become a URL first, then
 * the date, token and resource are signed and libcurl sends the request. Two callbacks share one
 * Exchange: one collects the answer, the other asks whether to stop. The HTTP status and the error
 * code in the XML answer then pick the verdict. The call blocks its thread until the exchange
 * ends, and the texts it returns have the secret and token redacted.
 */
#include "connection_probe.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "redact.h"

namespace orvobs {
namespace {

constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct Target {
  std::string url;
  bool valid = false;
};

bool IsIpv4OrLocalhost(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || (!host.empty() && host.front() == '[')) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

Target TargetFor(const std::string& endpoint, const std::string& bucket) {
  Target target;
  std::string scheme = "https", rest = endpoint;
  size_t sep = endpoint.find("://");
  if (sep != std::string::npos) {
    scheme = endpoint.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = endpoint.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The bucket and query are added to rest later, so a path, query, fragment or user part in it
  // would change where the request goes or what it asks for.
  if ((scheme != "http" && scheme != "https") || rest.empty() ||
      rest.find_first_of("/?#@ \t") != std::string::npos)
    return target;
  // The host without its port decides the addressing style.
  std::string host = rest;
  // An IPv6 host has colons of its own, so it is cut after its bracket: "[::1]:9000" becomes
  // "[::1]".
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  target.url = IsIpv4OrLocalhost(host) ? scheme + "://" + rest + "/" + bucket + "/?bucketInfo"
                                       : scheme + "://" + bucket + "." + rest + "/?bucketInfo";
  target.valid = true;
  return target;
}

// RFC 1123 in English whatever the locale, as the signature needs.
std::string HttpDate(std::time_t now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The ampersand entity comes last in the table and the search resumes behind each replacement, so
// text is unescaped only once: "&amp;lt;" ends as "&lt;" and not as "<".
std::string XmlUnescape(std::string text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  for (const auto& [entity, c] : kEntities) {
    std::string e = entity;
    for (size_t at = text.find(e); at != std::string::npos; at = text.find(e, at + 1))
      text.replace(at, e.size(), 1, c);
  }
  return text;
}

// A plain text search for the first tag of exactly this form, without attributes. A missing,
// unclosed or longer than 1024 byte element gives an empty string, which VerdictFor treats like an
// unknown code.
std::string ElementText(const std::string& xml, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t start = xml.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string::npos || end - start > 1024) return "";
  return XmlUnescape(xml.substr(start, end - start));
}

struct Exchange {
  std::string body;
  const std::function<bool()>* cancelled = nullptr;
};

// Returning anything but n makes libcurl stop with an error, so an answer above the limit ends as
// kUnreachable and its body is not parsed.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (exchange->body.size() + n > kMaxAnswerBytes) return 0;  // an endless answer ends the exchange
  exchange->body.append(data, n);
  return n;
}

// A non-zero return aborts the transfer. The function may be empty, and calling an empty
// std::function throws, hence the test before the call.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  return *exchange->cancelled && (*exchange->cancelled)() ? 1 : 0;
}

ProbeVerdict VerdictFor(long status, const std::string& code) {
  if (status == 200) return ProbeVerdict::kConnected;
  if (code == "InvalidAccessKeyId") return ProbeVerdict::kUnknownKey;
  if (code == "SignatureDoesNotMatch") return ProbeVerdict::kWrongSecret;
  if (code == "InvalidSecurityToken" || code == "SecurityTokenExpired") return ProbeVerdict::kBadToken;
  if (code == "NoSuchBucket") return ProbeVerdict::kNoSuchBucket;
  if (code == "AccessDenied") return ProbeVerdict::kAccessDenied;
  return ProbeVerdict::kOtherAnswer;
}

}  // namespace

// HMAC-SHA1 in Base64: 20 digest bytes become 28 characters. EVP_EncodeBlock also writes a closing
// zero byte, which fits in the buffer and is not counted in n.
std::string SignRequest(const std::string& secret, const std::string& stringToSign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), digest, &length);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

ProbeResult ProbeConnection(const std::string& endpoint, const std::string& bucket,
                            const Credentials& credentials, std::chrono::seconds timeout,
                            const std::function<bool()>& cancelled) {
  ProbeResult result;
  Target target = TargetFor(endpoint, bucket);
  if (!target.valid || bucket.empty() || bucket.find_first_of("/?#") != std::string::npos) {
    result.verdict = ProbeVerdict::kBadEndpoint;
    return result;
  }
  std::string date = HttpDate(std::time(nullptr));
  std::string tokenHeader;
  // The two empty lines stand for Content-MD5 and Content-Type, which this request does not send.
  // The Date header below reuses the same string, since a second HttpDate call could be a second
  // later and spoil the signature.
  std::string toSign = "GET\n\n\n" + date + "\n";
  if (!credentials.securityToken.empty()) {
    toSign += "x-oss-security-token:" + credentials.securityToken + "\n";
    tokenHeader = "x-oss-security-token: " + credentials.securityToken;
  }
  // The signed resource names the bucket as a path even when the URL carries it in the host name.
  toSign += "/" + bucket + "/?bucketInfo";
  std::string authorization = "Authorization: OSS " + credentials.accessKeyId + ":" +
                              SignRequest(credentials.accessKeySecret, toSign);
  std::string dateHeader = "Date: " + date;

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
  if (!curl) {
    result.verdict = ProbeVerdict::kUnreachable;
    result.message = "libcurl could not start";
    return result;
  }
  for (const std::string* h : {&dateHeader, &authorization, &tokenHeader}) {
    if (h->empty()) continue;
    curl_slist* more = curl_slist_append(headers.get(), h->c_str());
    if (more == nullptr) {
      result.verdict = ProbeVerdict::kUnreachable;
      result.message = "out of memory";
      return result;
    }
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the very list it is meant to keep.
    headers.release();
    headers.reset(more);
  }
  // libcurl would add "Accept: */*" and, unasked, nothing that is signed.
  Exchange exchange;
  exchange.cancelled = &cancelled;
  char curlError[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &exchange);
  // Progress calls are off by default; without this line OnProgress would not run and cancelled()
  // would go unasked.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, curlError);
  CURLcode rc = curl_easy_perform(curl.get());
  std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  // A cancelled, timed-out or oversized exchange lands here as well, and only the message tells
  // them apart.
  if (rc != CURLE_OK) {
    result.verdict = ProbeVerdict::kUnreachable;
    result.message = RedactSecrets(curlError[0] != '\0' ? curlError : curl_easy_strerror(rc), secrets);
    return result;
  }
  // CURLOPT_FAILONERROR is not set, so an HTTP error such as 403 still counts as CURLE_OK and its
  // XML body can be read here.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  result.code = RedactSecrets(ElementText(exchange.body, "Code"), secrets);
  result.message = RedactSecrets(ElementText(exchange.body, "Message"), secrets);
  result.requestId = RedactSecrets(ElementText(exchange.body, "RequestId"), secrets);
  result.verdict = VerdictFor(result.status, result.code);
  return result;
}

}  // namespace orvobs
