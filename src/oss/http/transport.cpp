#include "oss/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <new>

#include "oss/http/pacer.h"
#include "oss/http/request_gate.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Poll slice of the transfer loop: the longest a disable can go unnoticed
// when the wake-up is missed.
constexpr int kPollMs = 50;
constexpr long kReceiveBufferUnlimited = 256 * 1024;
constexpr long kReceiveBufferLimited = 16 * 1024;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// State of one exchange, shared by the callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  RequestGate* gate = nullptr;
  Pacer* pacer = nullptr;
  bool disabled = false;
  bool localFailure = false;
  bool errorBodyCut = false;
  bool tooLarge = false;
  std::string localMessage;

  bool Successful() const { return response->status >= 200 && response->status < 300; }
  bool Stopped() const { return !request->runsWhenDisabled && gate->IsDisabled(); }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string line(data, length);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line (after 100 Continue, for one) starts a new header set.
    exchange->response->headers.clear();
    size_t space = line.find(' ');
    exchange->response->status =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    exchange->response->headers.emplace_back(ToLower(Trim(line.substr(0, colon))),
                                             Trim(line.substr(colon + 1)));
  }
  return length;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  if (exchange->Stopped()) {
    exchange->disabled = true;
    return 0;
  }
  const HttpRequest& request = *exchange->request;
  std::string& body = exchange->response->body;
  if (!exchange->Successful()) {
    // An error document is a few hundred bytes; a peer that keeps sending
    // is cut off, and what came so far is the answer.
    body.append(data, std::min(length, kMaxErrorBody - body.size()));
    if (body.size() < kMaxErrorBody) return length;
    exchange->errorBodyCut = true;
    return 0;
  }
  if (request.sink == nullptr) {
    if (length > kMaxBufferedBody - body.size()) {
      exchange->tooLarge = true;
      return 0;
    }
    body.append(data, length);
    return length;
  }
  if (!request.limitUpload && !exchange->pacer->Admit(length)) {
    exchange->disabled = true;
    return 0;
  }
  if (!request.sink->Write(data, length, &exchange->localMessage)) {
    exchange->localFailure = true;
    return 0;
  }
  if (request.observer != nullptr) request.observer->OnBytes(length);
  return length;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  const HttpRequest& request = *exchange->request;
  if (exchange->Stopped()) {
    exchange->disabled = true;
    return CURL_READFUNC_ABORT;
  }
  if (request.body == nullptr) return 0;
  size_t wanted = size * count;
  if (request.limitUpload) {
    wanted = exchange->pacer->ChunkSize(wanted);
    if (!exchange->pacer->Admit(wanted)) {
      exchange->disabled = true;
      return CURL_READFUNC_ABORT;
    }
  }
  int64_t got = request.body->Read(buffer, wanted, &exchange->localMessage);
  if (got < 0) {
    exchange->localFailure = true;
    return CURL_READFUNC_ABORT;
  }
  if (got > 0 && request.observer != nullptr) request.observer->OnBytes(static_cast<size_t>(got));
  return static_cast<size_t>(got);
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  Exchange* exchange = static_cast<Exchange*>(user);
  const HttpRequest& request = *exchange->request;
  if (request.body == nullptr || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!request.body->Rewind()) return CURL_SEEKFUNC_FAIL;
  if (request.observer != nullptr) request.observer->OnRestart();
  return CURL_SEEKFUNC_OK;
}

bool ParseDecimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

uint64_t MillisecondsAt(uint64_t bytes, uint64_t bytesPerSecond) {
  if (bytes == 0) return 0;
  return bytes / bytesPerSecond * 1000 + (bytes % bytesPerSecond) * 1000 / bytesPerSecond + 1;
}

// The slowest average rate accepted in one direction; limit is in bytes
// per second, 0 when unlimited.
uint64_t FloorRate(const ClientConfiguration& configuration, int64_t limit) {
  uint64_t floor = static_cast<uint64_t>(configuration.minAverageBytesPerSecond);
  if (limit > 0) floor = std::min<uint64_t>(floor, std::max<uint64_t>(1, static_cast<uint64_t>(limit) / 2));
  return floor;
}

}  // namespace

int64_t RequestDeadlineMs(const ClientConfiguration& configuration, uint64_t sendBytes, int64_t sendLimit,
                          uint64_t receiveBytes, int64_t receiveLimit) {
  if (configuration.minAverageBytesPerSecond <= 0) return 0;
  uint64_t total = static_cast<uint64_t>(std::max<int64_t>(0, configuration.connectTimeoutMs)) +
                   static_cast<uint64_t>(std::max<int64_t>(0, configuration.requestTimeoutMs));
  total += MillisecondsAt(sendBytes, FloorRate(configuration, sendLimit));
  total += MillisecondsAt(receiveBytes, FloorRate(configuration, receiveLimit));
  return static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX / 2));
}

std::string HttpResponse::Header(const std::string& lowerCaseName) const {
  for (const auto& header : headers) {
    if (header.first == lowerCaseName) return header.second;
  }
  return std::string();
}

bool HttpResponse::HasHeader(const std::string& lowerCaseName) const {
  for (const auto& header : headers) {
    if (header.first == lowerCaseName) return true;
  }
  return false;
}

// An easy handle inside a multi handle of its own: the multi keeps the
// connection cache between requests and offers a wake-up that another thread
// may call.
struct HttpTransport::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      Close();
      throw std::bad_alloc();
    }
  }
  ~Slot() { Close(); }
  void Close() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
  }
};

HttpTransport::HttpTransport(const ClientConfiguration& configuration, RequestGate* gate)
    : configuration_(configuration), gate_(gate) {}

HttpTransport::~HttpTransport() = default;

std::unique_ptr<HttpTransport::Slot> HttpTransport::Acquire() {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!slot) slot.reset(new Slot);
  std::lock_guard<std::mutex> lock(poolMutex_);
  busy_.push_back(slot.get());
  return slot;
}

void HttpTransport::Release(std::unique_ptr<Slot> slot) {
  std::lock_guard<std::mutex> lock(poolMutex_);
  busy_.erase(std::remove(busy_.begin(), busy_.end(), slot.get()), busy_.end());
  idle_.push_back(std::move(slot));
}

void HttpTransport::WakeAll() {
  std::lock_guard<std::mutex> lock(poolMutex_);
  for (Slot* slot : busy_) curl_multi_wakeup(slot->multi);
}

TransportResult HttpTransport::Perform(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse();
  TransportResult result;
  if (!request.runsWhenDisabled && gate_->IsDisabled()) {
    result.status = TransportStatus::kDisabled;
    return result;
  }
  std::unique_ptr<Slot> slot = Acquire();
  CURL* easy = slot->easy;
  // Reset keeps the live connections, DNS cache and TLS sessions.
  curl_easy_reset(easy);

  Pacer pacer(request.limiter, request.runsWhenDisabled ? nullptr : gate_);
  Exchange exchange;
  exchange.request = &request;
  exchange.response = response;
  exchange.gate = gate_;
  exchange.pacer = &pacer;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   pacer.BytesPerSecond() > 0 ? kReceiveBufferLimited : kReceiveBufferUnlimited);
  if (configuration_.connectTimeoutMs > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration_.connectTimeoutMs));
  }
  if (configuration_.requestTimeoutMs > 0) {
    // "No byte moved for N seconds" rather than a total time: large parts at
    // a low limit legitimately take long.
    long seconds = static_cast<long>(std::max<int64_t>(1, (configuration_.requestTimeoutMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (configuration_.verifySSL) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, configuration_.caFile.c_str());
    if (!configuration_.caPath.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, configuration_.caPath.c_str());
  }
  // Only the configured proxy is used, never one from the environment: a
  // transfer must go where the host application says.
  curl_easy_setopt(easy, CURLOPT_PROXY, configuration_.proxyHost.c_str());
  if (!configuration_.proxyHost.empty()) {
    if (configuration_.proxyPort > 0)
      curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(configuration_.proxyPort));
    if (!configuration_.proxyUserName.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, configuration_.proxyUserName.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, configuration_.proxyPassword.c_str());
    }
  }

  const curl_off_t bodySize = request.body != nullptr ? static_cast<curl_off_t>(request.body->Size()) : 0;
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, bodySize);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* rawHeaders = nullptr;
  bool hasContentType = false;
  for (const auto& header : request.headers) {
    if (ToLower(header.first) == "content-type") hasContentType = true;
    std::string line = header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
    curl_slist* appended = curl_slist_append(rawHeaders, line.c_str());
    if (appended == nullptr) {
      curl_slist_free_all(rawHeaders);
      throw std::bad_alloc();
    }
    rawHeaders = appended;
  }
  // The signature covers Content-Type, so the library must not add one of its
  // own; and a body goes at once, without waiting for 100 Continue.
  for (const char* line : {"Expect:", "Content-Type:"}) {
    if (std::strcmp(line, "Content-Type:") == 0 && hasContentType) continue;
    curl_slist* appended = curl_slist_append(rawHeaders, line);
    if (appended == nullptr) {
      curl_slist_free_all(rawHeaders);
      throw std::bad_alloc();
    }
    rawHeaders = appended;
  }
  Slist headers(rawHeaders);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  // The deadline grows when the limit is lowered during the request, never
  // shrinks: the slowest limit seen is the one the request had to live with.
  // Until a successful status arrives only an error document may come.
  auto receiveAllowance = [&]() -> uint64_t {
    if (!exchange.Successful()) return kMaxErrorBody;
    if (request.method == "HEAD") return 0;  // its Content-Length is the object's
    if (request.sink != nullptr && request.expectedResponseBytes > 0) return request.expectedResponseBytes;
    uint64_t announced = 0;
    if (ParseDecimal(response->Header("content-length"), &announced)) {
      return request.sink != nullptr ? announced : std::min<uint64_t>(announced, kMaxBufferedBody);
    }
    return kMaxBufferedBody;
  };
  const auto startedAt = std::chrono::steady_clock::now();
  int64_t slowestLimit = pacer.BytesPerSecond();
  auto deadlineMs = [&] {
    if (request.deadlineMs > 0) return request.deadlineMs;
    int64_t limit = pacer.BytesPerSecond();
    if (limit > 0 && (slowestLimit <= 0 || limit < slowestLimit)) slowestLimit = limit;
    int64_t sendLimit = request.limitUpload ? slowestLimit : 0;
    int64_t receiveLimit = request.limitUpload ? 0 : slowestLimit;
    return RequestDeadlineMs(configuration_, static_cast<uint64_t>(bodySize), sendLimit,
                             receiveAllowance(), receiveLimit);
  };
  bool pastDeadline = false;

  CURLcode code = CURLE_OK;
  curl_multi_add_handle(slot->multi, easy);
  for (;;) {
    int running = 0;
    CURLMcode multiCode = curl_multi_perform(slot->multi, &running);
    if (multiCode != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errorBuffer, sizeof errorBuffer, "%s", curl_multi_strerror(multiCode));
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(slot->multi, &queued);
      code = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result : CURLE_OK;
      break;
    }
    if (exchange.Stopped()) {
      exchange.disabled = true;
      break;
    }
    const int64_t allowedMs = deadlineMs();
    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - startedAt)
                                  .count();
    if (allowedMs > 0 && elapsedMs >= allowedMs) {
      pastDeadline = true;
      code = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errorBuffer, sizeof errorBuffer, "the request did not finish within its deadline of %lld ms",
                    static_cast<long long>(allowedMs));
      break;
    }
    int waitMs = kPollMs;
    if (allowedMs > 0) waitMs = static_cast<int>(std::min<int64_t>(kPollMs, allowedMs - elapsedMs));
    curl_multi_poll(slot->multi, nullptr, 0, std::max(1, waitMs), nullptr);
  }
  curl_multi_remove_handle(slot->multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) response->status = status;
  // Options point into this frame (headers, error buffer, exchange): clear
  // them before the handle goes back to the pool.
  curl_easy_reset(easy);
  Release(std::move(slot));

  const bool answered = response->status != 0;
  if (exchange.disabled || exchange.Stopped()) {
    result.status = TransportStatus::kDisabled;
  } else if (exchange.errorBodyCut || (pastDeadline && answered && !exchange.Successful())) {
    // The status and the start of the error document are the answer.
  } else if (exchange.tooLarge) {
    result.status = TransportStatus::kResponseTooLarge;
    result.message = "the answer is larger than the " + std::to_string(kMaxBufferedBody) + " bytes accepted";
  } else if (exchange.localFailure) {
    result.status = TransportStatus::kLocalFailure;
    result.message = exchange.localMessage;
  } else if (code != CURLE_OK) {
    result.status = TransportStatus::kNetworkFailure;
    result.certificateRefused = code == CURLE_PEER_FAILED_VERIFICATION;
    result.message = std::string(curl_easy_strerror(code));
    if (errorBuffer[0] != '\0') result.message += ": " + std::string(errorBuffer);
    result.silentPeer = !answered && (pastDeadline || code == CURLE_OPERATION_TIMEDOUT);
  }
  return result;
}

}  // namespace OSS
}  // namespace AlibabaCloud
