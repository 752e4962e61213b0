#pragma once

// Inside of a client: endpoint, credentials, file service, HTTP pool; signs and sends each request.
//
// What an OssClient holds: where requests go, the credentials, the
// configuration, the disable switch and the pooled HTTP handles. Every
// request of the layer goes through Call(), which signs it afresh (a new
// Date per attempt) and turns the answer into a result or an OssError.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oss/OssClient.h"
#include "oss/attempt.h"
#include "oss/auth/signer.h"
#include "oss/http/bodies.h"
#include "oss/http/endpoint.h"
#include "oss/http/request_gate.h"
#include "oss/http/transport.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

struct OssCall {
  std::string method;
  std::string bucket;
  std::string key;
  std::vector<QueryParameter> query;
  // Content-Type, Content-MD5, Range, x-oss-* ...; Date, Authorization and the
  // security token are added by Call().
  std::vector<std::pair<std::string, std::string>> headers;
  BodySource* body = nullptr;
  BodySink* sink = nullptr;
  ByteObserver* observer = nullptr;
  bool paceUpload = true;          // which limiter applies: send (true) or receive (false)
  uint64_t expectedBodyBytes = 0;  // of the successful answer, when known (a ranged GET)
};

class OssClientImpl {
 public:
  OssClientImpl(const std::string& endpoint, const std::string& accessKeyId,
                const std::string& accessKeySecret, const std::string& securityToken,
                const ClientConfiguration& configuration);

  const ClientConfiguration& Configuration() const { return configuration_; }
  // The file service of every local-file call of this client's transfers.
  orv::platform::FileService& Files() const { return *files_; }
  RequestGate& Gate() { return gate_; }

  Attempt<HttpResponse> Call(const OssCall& call);
  // The one request a disabled client may still make: the abort of a
  // multipart upload that no checkpoint could resume, which would otherwise
  // stay on the service. One attempt, ended after deadlineMs whatever the peer does.
  Attempt<HttpResponse> CallAfterDisable(const OssCall& call, int64_t deadlineMs);

  // Sleeps before retry number `attempt` (1-based); false if the client was
  // disabled meanwhile. Backoff grows from 200 ms and stays under 5 s.
  bool BackoffBeforeRetry(int attempt);
  // What an upload's file body keeps (see BodyDigest): CRC-64 alone, which
  // is what the service answers with, and MD5 as well only once an answer of
  // this service came without one. An answer without a CRC-64 before that
  // is checked by reading its part back for the MD5.
  BodyDigest UploadDigest() const {
    return crcAnswers_.load(std::memory_order_relaxed) == CrcAnswers::kMissing ? BodyDigest::kCrc64AndMd5
                                                                               : BodyDigest::kCrc64;
  }
  // Called with every upload answer; the latest answer decides.
  void NoteUploadAnswer(bool hadCrc64) {
    crcAnswers_.store(hadCrc64 ? CrcAnswers::kPresent : CrcAnswers::kMissing, std::memory_order_relaxed);
  }
  int MaxRetries() const { return configuration_.maxErrorRetry > 0 ? configuration_.maxErrorRetry : 0; }
  // The round trip of the link to the service: the shortest TCP handshake of
  // the connections opened so far (a handshake behind a transfer's own
  // queue takes longer); 0 before the first.
  int64_t RoundTripUs() const {
    return roundTripForTestingUs_ > 0 ? roundTripForTestingUs_ : roundTripUs_.load(std::memory_order_relaxed);
  }
  // Test-only: RoundTripUs() answers this instead of what connections measure.
  void AssumeRoundTripForTesting(int64_t us) { roundTripForTestingUs_ = us; }
  // Connections this client has opened so far.
  int ConnectionsOpened() const { return connectionsOpened_.load(std::memory_order_relaxed); }

  void Disable();
  bool IsDisabled() const { return gate_.IsDisabled(); }

 private:
  Attempt<HttpResponse> Perform(const OssCall& call, bool afterDisable, int64_t deadlineMs);
  // The exchange for call, signed afresh (a retry gets a new date).
  HttpRequest SignedRequest(const OssCall& call, bool afterDisable, int64_t deadlineMs) const;
  // What the exchange's end means for the caller: success, a failure it
  // may retry, or one it may not, with the error it shows.
  Attempt<HttpResponse> Classify(const OssCall& call, const TransportResult& transport,
                                 HttpResponse response) const;
  // Counts a new connection and keeps the shortest handshake seen.
  void NoteConnection(const HttpResponse& response);

  ClientConfiguration configuration_;
  std::shared_ptr<orv::platform::FileService> files_;
  Endpoint endpoint_;
  std::string endpointText_;
  std::string accessKeyId_;
  std::string accessKeySecret_;
  std::string securityToken_;
  RequestGate gate_;
  HttpTransport transport_;
  std::atomic<int64_t> roundTripUs_{0};
  std::atomic<int> connectionsOpened_{0};
  int64_t roundTripForTestingUs_ = 0;  // set before the transfer starts
  enum class CrcAnswers { kNotSeen, kPresent, kMissing };
  std::atomic<CrcAnswers> crcAnswers_{CrcAnswers::kNotSeen};
};

// Test-only: while one lives, a client whose configuration names no file
// service takes this one (the SDK tasks build their clients themselves, so a
// test reaches their file calls only this way). Not nested; made and ended
// on one thread while no client is being made on another.
class ScopedFileServiceForTesting {
 public:
  explicit ScopedFileServiceForTesting(std::shared_ptr<orv::platform::FileService> service);
  ~ScopedFileServiceForTesting();
  ScopedFileServiceForTesting(const ScopedFileServiceForTesting&) = delete;
  ScopedFileServiceForTesting& operator=(const ScopedFileServiceForTesting&) = delete;
};

// Error from a failed Attempt<HttpResponse> with a status but no XML body: the code is
// guessed from the status, the message says so.
OssError ErrorFromStatus(long status, const std::string& key, const std::string& requestId);

}  // namespace OSS
}  // namespace AlibabaCloud
