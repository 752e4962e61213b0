#include "oss/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "oss/http/pacer.h"
#include "oss/http/request_gate.h"
#include "oss/model/decimal.h"
#include "platform/socket_tuning.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Poll slice of the transfer loop: the longest a disable can go unnoticed
// when the wake-up is missed.
constexpr int kPollMs = 50;
constexpr long kReceiveBufferUnlimited = 256 * 1024;
constexpr long kReceiveBufferLimited = 16 * 1024;
// A request body moves in pieces of this size when nothing paces it: each
// piece costs a file read, a send and polls, and at libcurl's default of
// 64 KiB those calls cost about a sixth of an upload's CPU.
constexpr long kSendBufferUnlimited = 512 * 1024;
// What a connection may queue unsent. The system's own send buffer grows to
// megabytes on a long link, so a body would count as sent while most of a
// second of it still waits in the queue; held near this, a body is handed
// over about as it goes out, and the next part starts while its bytes are
// on the wire (see transfer/send_turns.h).
constexpr int kUnsentBytes = 512 * 1024;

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
  bool pastDeadline = false;
  int64_t deadlineMs = 0;  // the last one computed, for the error text
  std::string localMessage;
  std::exception_ptr thrown;  // by a callback; thrown again once the handle is back

  bool Successful() const { return response->status >= 200 && response->status < 300; }
  bool Stopped() const { return !request->runsWhenDisabled && gate->IsDisabled(); }
};

size_t HeaderLine(char* data, size_t size, size_t count, void* user) {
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

size_t BodyChunk(char* data, size_t size, size_t count, void* user) {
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

size_t RequestChunk(char* buffer, size_t size, size_t count, void* user) {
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

int RewindBody(void* user, curl_off_t offset, int origin) {
  Exchange* exchange = static_cast<Exchange*>(user);
  const HttpRequest& request = *exchange->request;
  if (request.body == nullptr || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!request.body->Rewind()) return CURL_SEEKFUNC_FAIL;
  if (request.observer != nullptr) request.observer->OnRestart();
  return CURL_SEEKFUNC_OK;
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

// The callbacks run inside the HTTP library's C code, which an exception must
// not cross (running out of memory, or a host's progress handler that
// throws): it ends the exchange and is thrown again by Perform.
template <typename R, typename F>
R Guarded(void* user, R abort, F body) {
  try {
    return body();
  } catch (...) {
    static_cast<Exchange*>(user)->thrown = std::current_exception();
    return abort;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  return Guarded(user, size_t{0}, [&] { return HeaderLine(data, size, count, user); });
}
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  return Guarded(user, size_t{0}, [&] { return BodyChunk(data, size, count, user); });
}
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  return Guarded(user, static_cast<size_t>(CURL_READFUNC_ABORT),
                 [&] { return RequestChunk(buffer, size, count, user); });
}
int OnSeek(void* user, curl_off_t offset, int origin) {
  return Guarded(user, static_cast<int>(CURL_SEEKFUNC_FAIL),
                 [&] { return RewindBody(user, offset, origin); });
}
int OnSocket(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN)
    orv::platform::LimitUnsentBytes(static_cast<intptr_t>(socket), kUnsentBytes);
  return CURL_SOCKOPT_OK;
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

HttpTransport::HttpTransport(const ClientConfiguration& configuration, RequestGate* gate,
                             orv::platform::FileService& files)
    : configuration_(configuration), gate_(gate) {
  if (!configuration_.extraCaFile.empty()) {
    extraTrust_ = ExtraTrust::Load(configuration_.extraCaFile, files, &extraTrustError_);
  }
}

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
  // Room in idle_ for every slot there is, so that Release, which runs in a
  // lease's destructor (while unwinding too), never allocates.
  idle_.reserve(idle_.size() + busy_.size() + 1);
  busy_.push_back(slot.get());
  return slot;
}

void HttpTransport::Release(std::unique_ptr<Slot> slot) noexcept {
  std::lock_guard<std::mutex> lock(poolMutex_);
  busy_.erase(std::remove(busy_.begin(), busy_.end(), slot.get()), busy_.end());
  idle_.push_back(std::move(slot));
}

void HttpTransport::WakeAll() {
  std::lock_guard<std::mutex> lock(poolMutex_);
  for (Slot* slot : busy_) curl_multi_wakeup(slot->multi);
}

// Holds a pooled slot for one exchange and gives it back however the
// exchange ends, an exception included: the slot is in the busy list, which
// WakeAll walks from other threads, for exactly the lease's life. The handle
// goes back with no option pointing into the ended exchange's frame.
class HttpSlotLease {
 public:
  explicit HttpSlotLease(HttpTransport* transport) : transport_(transport), slot_(transport->Acquire()) {}
  ~HttpSlotLease() {
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    curl_easy_reset(slot_->easy);
    transport_->Release(std::move(slot_));
  }
  HttpSlotLease(const HttpSlotLease&) = delete;
  HttpSlotLease& operator=(const HttpSlotLease&) = delete;

  CURL* Easy() const { return slot_->easy; }
  CURLM* Multi() const { return slot_->multi; }
  void AddToMulti() {
    curl_multi_add_handle(slot_->multi, slot_->easy);
    added_ = true;
  }
  void RemoveFromMulti() {
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
  }

 private:
  HttpTransport* transport_;
  std::unique_ptr<HttpTransport::Slot> slot_;
  bool added_ = false;
};

namespace {

void SetCallbacks(CURL* easy, Exchange* exchange, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, exchange);
}

// Runs once per TLS connection, after libcurl has filled the handshake's
// certificate store from the system's.
CURLcode AddExtraTrust(CURL*, void* sslContext, void* user) {
  return static_cast<const ExtraTrust*>(user)->AddTo(sslContext) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

void SetConnectionOptions(CURL* easy, const ClientConfiguration& configuration, const ExtraTrust* extraTrust,
                          bool paced) {
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, paced ? kReceiveBufferLimited : kReceiveBufferUnlimited);
  if (!paced) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferUnlimited);
  if (configuration.connectTimeoutMs > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration.connectTimeoutMs));
  }
  if (configuration.requestTimeoutMs > 0) {
    // "No byte moved for N seconds" rather than a total time: large parts at
    // a low limit legitimately take long.
    long seconds = static_cast<long>(std::max<int64_t>(1, (configuration.requestTimeoutMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (configuration.verifySSL) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.caFile.c_str());
    if (!configuration.caPath.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, configuration.caPath.c_str());
  }
#if ORV_TLS_TRUSTS_NATIVE_STORE
  // This build's OpenSSL has no CA bundle of its own: the system's
  // certificate store is the one the user and the administrator manage.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (extraTrust != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddExtraTrust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<ExtraTrust*>(extraTrust));
  }
  // Only the configured proxy is used, never one from the environment: a
  // transfer must go where the host application says.
  curl_easy_setopt(easy, CURLOPT_PROXY, configuration.proxyHost.c_str());
  if (!configuration.proxyHost.empty()) {
    if (configuration.proxyPort > 0)
      curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(configuration.proxyPort));
    if (!configuration.proxyUserName.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, configuration.proxyUserName.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, configuration.proxyPassword.c_str());
    }
  }
}

void SetMethod(CURL* easy, const HttpRequest& request) {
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
}

void AppendHeaderLine(Slist* list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list->get(), line.c_str());
  if (appended == nullptr) throw std::bad_alloc();
  // On success the list head stays the same; only the first append makes one.
  if (list->get() == nullptr) list->reset(appended);
}

Slist HeaderList(const HttpRequest& request) {
  Slist list;
  bool hasContentType = false;
  for (const auto& header : request.headers) {
    if (ToLower(header.first) == "content-type") hasContentType = true;
    AppendHeaderLine(&list, header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
  }
  // The signature covers Content-Type, so the library must not add one of its
  // own; and a body goes at once, without waiting for 100 Continue.
  AppendHeaderLine(&list, "Expect:");
  if (!hasContentType) AppendHeaderLine(&list, "Content-Type:");
  return list;
}

TransportResult Verdict(const Exchange& exchange, CURLcode code, const char* errorBuffer) {
  TransportResult result;
  const bool answered = exchange.response->status != 0;
  if (exchange.disabled || exchange.Stopped()) {
    result.status = TransportStatus::kDisabled;
  } else if (exchange.errorBodyCut || (exchange.pastDeadline && answered && !exchange.Successful())) {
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
    result.silentPeer = !answered && (exchange.pastDeadline || code == CURLE_OPERATION_TIMEDOUT);
  }
  return result;
}

// What a request may still receive: until a successful status arrives only
// an error document may come.
uint64_t ReceiveAllowance(const Exchange& exchange) {
  const HttpRequest& request = *exchange.request;
  if (!exchange.Successful()) return kMaxErrorBody;
  if (request.method == "HEAD") return 0;  // its Content-Length is the object's
  if (request.sink != nullptr && request.expectedResponseBytes > 0) return request.expectedResponseBytes;
  uint64_t announced = 0;
  if (ParseDecimal(exchange.response->Header("content-length"), &announced)) {
    return request.sink != nullptr ? announced : std::min<uint64_t>(announced, kMaxBufferedBody);
  }
  return kMaxBufferedBody;
}

// The total time the exchange may take, recomputed as it goes: it grows
// when the limit is lowered during the request and never shrinks, since the
// slowest limit seen is the one the request had to live with.
class Deadline {
 public:
  Deadline(const ClientConfiguration& configuration, const Exchange& exchange)
      : configuration_(configuration), exchange_(exchange), startedAt_(std::chrono::steady_clock::now()) {}

  // Milliseconds left (at least 1), or 0 once it has passed; -1 without one.
  int64_t RemainingMs(Exchange* exchange) {
    const HttpRequest& request = *exchange_.request;
    int64_t allowed = request.deadlineMs;
    if (allowed <= 0) {
      int64_t limit = exchange_.pacer->BytesPerSecond();
      if (limit > 0 && (slowestLimit_ <= 0 || limit < slowestLimit_)) slowestLimit_ = limit;
      uint64_t sendBytes = request.body != nullptr ? request.body->Size() : 0;
      allowed = RequestDeadlineMs(configuration_, sendBytes, request.limitUpload ? slowestLimit_ : 0,
                                  ReceiveAllowance(exchange_), request.limitUpload ? 0 : slowestLimit_);
    }
    if (allowed <= 0) return -1;
    exchange->deadlineMs = allowed;
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_)
            .count();
    return elapsed >= allowed ? 0 : std::max<int64_t>(1, allowed - elapsed);
  }

 private:
  const ClientConfiguration& configuration_;
  const Exchange& exchange_;
  std::chrono::steady_clock::time_point startedAt_;
  int64_t slowestLimit_ = 0;
};

}  // namespace

namespace {

// Drives one exchange on the leased handle until it ends, the client is
// disabled or its deadline passes; records the status and returns the
// library's result.
CURLcode RunExchange(HttpSlotLease* lease, const ClientConfiguration& configuration, Exchange* exchange,
                     char* errorBuffer) {
  Deadline deadline(configuration, *exchange);
  CURLcode code = CURLE_OK;
  lease->AddToMulti();
  for (;;) {
    int running = 0;
    CURLMcode multiCode = curl_multi_perform(lease->Multi(), &running);
    if (multiCode != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errorBuffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(multiCode));
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(lease->Multi(), &queued);
      code = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result : CURLE_OK;
      break;
    }
    if (exchange->Stopped()) {
      exchange->disabled = true;
      break;
    }
    const int64_t remainingMs = deadline.RemainingMs(exchange);
    if (remainingMs == 0) {
      exchange->pastDeadline = true;
      code = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errorBuffer, CURL_ERROR_SIZE, "the request did not finish within its deadline of %lld ms",
                    static_cast<long long>(exchange->deadlineMs));
      break;
    }
    int waitMs = remainingMs > 0 ? static_cast<int>(std::min<int64_t>(kPollMs, remainingMs)) : kPollMs;
    curl_multi_poll(lease->Multi(), nullptr, 0, waitMs, nullptr);
  }
  lease->RemoveFromMulti();
  long status = 0;
  curl_easy_getinfo(lease->Easy(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) exchange->response->status = status;
  long connects = 0;
  curl_off_t lookedUp = 0;
  curl_off_t connected = 0;
  if (curl_easy_getinfo(lease->Easy(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    exchange->response->newConnection = true;
    if (curl_easy_getinfo(lease->Easy(), CURLINFO_NAMELOOKUP_TIME_T, &lookedUp) == CURLE_OK &&
        curl_easy_getinfo(lease->Easy(), CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
        connected > lookedUp) {
      exchange->response->connectRoundTripUs = static_cast<int64_t>(connected - lookedUp);
    }
  }
  return code;
}

}  // namespace

TransportResult HttpTransport::Perform(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse();
  if (!request.runsWhenDisabled && gate_->IsDisabled()) {
    TransportResult result;
    result.status = TransportStatus::kDisabled;
    return result;
  }
  if (!extraTrustError_.empty()) {
    // Nothing may leave without the trust the host asked for.
    TransportResult result;
    result.status = TransportStatus::kLocalFailure;
    result.message = extraTrustError_;
    return result;
  }
  Pacer pacer(request.limiter, request.runsWhenDisabled ? nullptr : gate_);
  Exchange exchange;
  exchange.request = &request;
  exchange.response = response;
  exchange.gate = gate_;
  exchange.pacer = &pacer;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  // Built before the lease: the list outlives the exchange that points at it.
  Slist headers = HeaderList(request);

  CURLcode code;
  {
    HttpSlotLease lease(this);
    CURL* easy = lease.Easy();
    // Reset keeps the live connections, DNS cache and TLS sessions.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // "." and ".." are legal in object names; libcurl would remove them as
    // dot segments and so send (and sign for) another object.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    SetCallbacks(easy, &exchange, errorBuffer);
    SetConnectionOptions(easy, configuration_, extraTrust_.get(), pacer.BytesPerSecond() > 0);
    SetMethod(easy, request);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    code = RunExchange(&lease, configuration_, &exchange, errorBuffer);
  }
  if (exchange.thrown) std::rethrow_exception(exchange.thrown);
  return Verdict(exchange, code, errorBuffer);
}

}  // namespace OSS
}  // namespace AlibabaCloud
