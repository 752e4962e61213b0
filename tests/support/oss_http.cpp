#include "oss_http.h"

#include "portable.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

namespace orvtest {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string xmlChild(const std::string& body, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t a = body.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = body.find(close, a);
  return b == std::string::npos ? "" : body.substr(a, b - a);
}

std::string encode(const std::string& s, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(p, size * n);
  if (line.compare(0, 5, "HTTP/") == 0) headers->clear();  // a 100 Continue precedes the real answer
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t s = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    (*headers)[lower(line.substr(0, colon))] = s == std::string::npos ? "" : value.substr(s, e - s + 1);
  }
  return size * n;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpResult::errorCode() const { return xmlChild(body, "Code"); }
std::string HttpResult::errorMessage() const { return xmlChild(body, "Message"); }

HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers, const std::string& body,
                       const std::string& caFile) {
  globalInit();
  HttpResult r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* list = nullptr;
  bool expect = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    expect = expect || lower(h.substr(0, 7)) == "expect:";
  }
  // An empty Expect keeps libcurl from pausing for 100 Continue, unless the caller asks for it.
  if (!expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (caFile == kNoTlsCheck) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT" || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

std::string hmacSha1Base64(const std::string& secret, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), mac, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string httpDateNow(long offsetSeconds) {
  std::time_t t = std::time(nullptr) + offsetSeconds;
  const std::tm tm = utcTime(t);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string percentEncodeKey(const std::string& key) { return encode(key, true); }

std::string stringToSignFor(const OssRequest& req, const std::string& date) {
  std::string md5, type;
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& [n, v] : req.headers) {
    std::string l = lower(n);
    if (l == "content-md5") md5 = v;
    if (l == "content-type") type = v;
    if (l.compare(0, 6, "x-oss-") == 0) oss.emplace_back(l, v);
  }
  if (!req.token.empty()) oss.emplace_back("x-oss-security-token", req.token);
  std::sort(oss.begin(), oss.end());
  std::string s = req.method + "\n" + md5 + "\n" + type + "\n" + date + "\n";
  for (const auto& [n, v] : oss) s += n + ":" + v + "\n";
  s += "/";
  if (!req.bucket.empty()) s += req.bucket + "/" + req.key;
  static const char* kSub[] = {"acl",
                               "uploads",
                               "uploadId",
                               "partNumber",
                               "objectMeta",
                               "security-token",
                               "response-content-type",
                               "response-content-disposition",
                               "response-cache-control",
                               "response-content-encoding",
                               "response-content-language",
                               "response-expires"};
  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& q : req.query)
    for (const char* k : kSub)
      if (q.first == k) subs.push_back(q);
  std::sort(subs.begin(), subs.end());
  for (size_t i = 0; i < subs.size(); ++i) {
    s += i == 0 ? "?" : "&";
    s += subs[i].first;
    if (!subs[i].second.empty()) s += "=" + subs[i].second;
  }
  return s;
}

HttpResult ossRequest(const OssRequest& req) {
  std::string date = req.date.empty() ? httpDateNow() : req.date;
  std::string url = req.endpoint;
  std::vector<std::string> headers;
  if (!req.host.empty()) headers.push_back("Host: " + req.host);
  if (req.virtualHosted) {
    std::string hostPort = req.endpoint.substr(req.endpoint.find("://") + 3);
    if (req.host.empty()) headers.push_back("Host: " + req.bucket + "." + hostPort);
    url += "/" + encode(req.key, true);
  } else {
    url += "/";
    if (!req.bucket.empty()) url += req.bucket + "/" + encode(req.key, true);
  }
  for (size_t i = 0; i < req.query.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += encode(req.query[i].first, false);
    if (!req.query[i].second.empty()) url += "=" + encode(req.query[i].second, false);
  }
  bool hasType = false;
  for (const auto& [n, v] : req.headers) {
    headers.push_back(n + ": " + v);
    hasType = hasType || lower(n) == "content-type";
  }
  // libcurl would add a form Content-Type to bodies; an empty one suppresses it, matching the signed empty
  // type.
  if (!hasType) headers.push_back("Content-Type:");
  headers.push_back("Date: " + date);
  if (!req.token.empty()) headers.push_back("x-oss-security-token: " + req.token);
  if (req.sign) {
    headers.push_back("Authorization: OSS " + req.keyId + ":" +
                      hmacSha1Base64(req.secret, stringToSignFor(req, date)));
  }
  return httpRequest(req.method, url, headers, req.body, req.caFile);
}

}  // namespace orvtest
