/*
 * Queries and resets a server's statistics over HTTP with libcurl, using a fresh handle for each
 * request. Exchange does the GET or POST and accepts only status 200; the public functions build
 * on it, and the idle wait polls through the fetch.
 */
#include "server_stats.h"

#include <curl/curl.h>

#include <memory>
#include <thread>

namespace orvcp {
namespace {

constexpr long kTimeoutMillis = 5000;

// libcurl may deliver a body in several pieces, so each is appended. Returning a different count
// than was passed in would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

bool Exchange(const std::string& url, bool post, std::string* body, std::string* error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    *error = "cannot create an HTTP handle";
    return false;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies for every host, so proxy settings in the environment cannot divert the
  // request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTimeoutMillis);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
  if (post) {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // Without POSTFIELDS libcurl would ask its read callback for the body, which by default reads
    // stdin.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
  }
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    *error = std::string("server statistics: ") + curl_easy_strerror(code);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    *error = "server statistics: HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace

bool FetchServerStats(const std::string& endpoint, nlohmann::json* stats, std::string* error) {
  std::string body;
  if (!Exchange(endpoint + "/_orv/stats", false, &body, error)) return false;
  *stats = nlohmann::json::parse(body, nullptr, false);
  // The parse above runs with exceptions off, so malformed JSON arrives here as a discarded value.
  if (stats->is_discarded() || !stats->is_object()) {
    *error = "server statistics: not a JSON object";
    return false;
  }
  return true;
}

bool ResetServerStats(const std::string& endpoint, std::string* error) {
  std::string body;
  return Exchange(endpoint + "/_orv/stats/reset", true, &body, error);
}

void WaitForServerIdle(const std::string& endpoint, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between rounds, so a slow request can overrun it by up to
  // kTimeoutMillis.
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json stats;
    std::string error;
    if (!FetchServerStats(endpoint, &stats, &error)) return;
    // The asking request accounts for the one connection allowed. A missing field reads as 0 and
    // so also counts as idle, and a failed fetch ends the wait as well.
    if (stats.value("currentConnections", int64_t{0}) <= 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvcp
