#include "oss/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <new>

#include "oss/http/pacer.h"
#include "oss/http/request_gate.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Error bodies are small XML documents; anything longer is cut, not kept.
constexpr size_t kMaxKeptBody = 1 << 20;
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
  std::string localMessage;
  std::exception_ptr thrown;  // by a callback; thrown again once the handle is back

  bool Successful() const { return response->status >= 200 && response->status < 300; }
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
  if (exchange->gate->IsDisabled()) {
    exchange->disabled = true;
    return 0;
  }
  const HttpRequest& request = *exchange->request;
  if (!exchange->Successful() || request.sink == nullptr) {
    std::string& body = exchange->response->body;
    if (body.size() < kMaxKeptBody) body.append(data, std::min(length, kMaxKeptBody - body.size()));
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
  if (exchange->gate->IsDisabled()) {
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

}  // namespace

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

void SetConnectionOptions(CURL* easy, const ClientConfiguration& configuration, bool paced) {
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, paced ? kReceiveBufferLimited : kReceiveBufferUnlimited);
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

TransportResult Verdict(const Exchange& exchange, bool disabled, CURLcode code, const char* errorBuffer) {
  TransportResult result;
  if (exchange.disabled || disabled) {
    result.status = TransportStatus::kDisabled;
  } else if (exchange.localFailure) {
    result.status = TransportStatus::kLocalFailure;
    result.message = exchange.localMessage;
  } else if (code != CURLE_OK) {
    result.status = TransportStatus::kNetworkFailure;
    result.certificateRefused = code == CURLE_PEER_FAILED_VERIFICATION;
    result.message = std::string(curl_easy_strerror(code));
    if (errorBuffer[0] != '\0') result.message += ": " + std::string(errorBuffer);
  }
  return result;
}

}  // namespace

namespace {

// Drives one exchange on the leased handle until it ends or the client is
// disabled; records the status and returns the library's result.
CURLcode RunExchange(HttpSlotLease* lease, RequestGate* gate, Exchange* exchange, char* errorBuffer) {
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
    if (gate->IsDisabled()) {
      exchange->disabled = true;
      break;
    }
    curl_multi_poll(lease->Multi(), nullptr, 0, kPollMs, nullptr);
  }
  lease->RemoveFromMulti();
  long status = 0;
  curl_easy_getinfo(lease->Easy(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) exchange->response->status = status;
  return code;
}

}  // namespace

TransportResult HttpTransport::Perform(const HttpRequest& request, HttpResponse* response) {
  *response = HttpResponse();
  if (gate_->IsDisabled()) {
    TransportResult result;
    result.status = TransportStatus::kDisabled;
    return result;
  }
  Pacer pacer(request.limiter, gate_);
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
    SetCallbacks(easy, &exchange, errorBuffer);
    SetConnectionOptions(easy, configuration_, pacer.BytesPerSecond() > 0);
    SetMethod(easy, request);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    code = RunExchange(&lease, gate_, &exchange, errorBuffer);
  }
  if (exchange.thrown) std::rethrow_exception(exchange.thrown);
  return Verdict(exchange, gate_->IsDisabled(), code, errorBuffer);
}

}  // namespace OSS
}  // namespace AlibabaCloud
