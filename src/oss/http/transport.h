#pragma once

// One HTTP exchange over libcurl. Handles are pooled per client and reused,
// so consecutive requests of a worker share a kept-alive connection. A
// request in flight stops within one poll slice (or at once, through the
// wake-up) when the client is disabled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oss/OssClient.h"
#include "oss/http/extra_trust.h"

namespace AlibabaCloud {
namespace OSS {

class RequestGate;
class HttpSlotLease;

// Request body. Read may be called with any size; Rewind restarts it (the
// HTTP library rewinds when it must resend).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  // Bytes copied into buffer (0 at the end), or -1 with *error set.
  virtual int64_t Read(char* buffer, size_t size, std::string* error) = 0;
  virtual bool Rewind() = 0;
};

// Response body of a successful (2xx) answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False with *error set stops the exchange.
  virtual bool Write(const char* data, size_t size, std::string* error) = 0;
};

// Told about every chunk of body bytes that moves, in either direction.
class ByteObserver {
 public:
  virtual ~ByteObserver() = default;
  virtual void OnBytes(size_t bytes) = 0;
  // The body starts again from its first byte (a resend).
  virtual void OnRestart() = 0;
};

struct HttpRequest {
  std::string method;  // GET PUT POST HEAD DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  BodySource* body = nullptr;  // PUT/POST body; null = empty
  BodySink* sink = nullptr;    // null = keep the body in HttpResponse::body
  ByteObserver* observer = nullptr;
  const RateLimiter* limiter = nullptr;  // direction of the body that is paced
  bool limitUpload = true;               // true: pace the request body, false: the response body
  // Size of the successful answer's body when it is known (a ranged GET);
  // 0: its Content-Length, or kMaxBufferedBody. The deadline grows with it.
  uint64_t expectedResponseBytes = 0;
  // The one request a disabled client still makes (the abort of an upload
  // that nothing could resume), under deadlineMs instead of the computed one.
  bool runsWhenDisabled = false;
  int64_t deadlineMs = 0;
};

// Bytes kept of an error answer's body; the exchange ends there.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Largest successful answer kept in memory (the XML documents); larger ones fail.
constexpr size_t kMaxBufferedBody = 4 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // error bodies always; success bodies when no sink was given
  // Whether the exchange opened a connection (rather than one kept alive),
  // and that connection's TCP handshake: one round trip of the link (0 when
  // unknown).
  bool newConnection = false;
  int64_t connectRoundTripUs = 0;

  // Value of the first header with this lower-case name, or empty.
  std::string Header(const std::string& lowerCaseName) const;
};

enum class TransportStatus { kOk, kDisabled, kNetworkFailure, kLocalFailure, kResponseTooLarge };

struct [[nodiscard]] TransportResult {
  TransportStatus status = TransportStatus::kOk;
  std::string message;  // never contains the URL's query or any header value
  // The peer sent not one byte of an answer before a timeout ended the
  // exchange (a silent or black-holed server).
  bool silentPeer = false;
  // The peer's certificate was refused: asking again gets the same answer.
  bool certificateRefused = false;
};

// Milliseconds a request may take in all: the connect and idle timeouts,
// plus its bytes at the slowest average rate still accepted (the configured
// floor, or half the limit in force when that is lower). 0: no deadline.
int64_t RequestDeadlineMs(const ClientConfiguration& configuration, uint64_t sendBytes, int64_t sendLimit,
                          uint64_t receiveBytes, int64_t receiveLimit);

class HttpTransport {
 public:
  // Reads configuration.extraCaFile through files; when that fails, every
  // request fails locally with the reason and sends nothing.
  HttpTransport(const ClientConfiguration& configuration, RequestGate* gate, orv::platform::FileService& files);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  TransportResult Perform(const HttpRequest& request, HttpResponse* response);

  // Interrupts the poll of every exchange in flight (used by DisableRequest).
  void WakeAll();

 private:
  friend class HttpSlotLease;  // takes a slot for one exchange and always gives it back
  struct Slot;
  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot) noexcept;

  ClientConfiguration configuration_;
  RequestGate* gate_;
  std::unique_ptr<ExtraTrust> extraTrust_;
  std::string extraTrustError_;
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by poolMutex_
  std::vector<Slot*> busy_;                  // guarded by poolMutex_
};

}  // namespace OSS
}  // namespace AlibabaCloud
