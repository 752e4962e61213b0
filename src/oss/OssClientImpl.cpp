// Inside of a client: endpoint, credentials, file service, HTTP pool; signs and sends each request.

#include "oss/OssClientImpl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Made at the first use and never destroyed: a global std::mutex or
// shared_ptr would run code when the library is loaded (and at exit).
struct FileServiceOverride {
  std::mutex mutex;
  std::shared_ptr<orv::platform::FileService> files;  // guarded by mutex
};

// A function-local static is set up once, even if two threads arrive together, so both work with
// the same mutex.
FileServiceOverride& Override() {
  static FileServiceOverride* const state = new FileServiceOverride;
  return *state;
}

// Picks the file service in a fixed order: the one named in the configuration, then the override
// if one is set, then the system's. The result is non-null in the last two cases as well, which
// lets the constructor dereference files_ without a check.
std::shared_ptr<orv::platform::FileService> FileServiceFor(const ClientConfiguration& configuration) {
  if (configuration.fileService) return configuration.fileService;
  {
    std::lock_guard<std::mutex> lock(Override().mutex);
    // The returned copy is made before the lock is released, and it shares ownership, so a client
    // keeps its service even after the override has been cleared.
    if (Override().files) return Override().files;
  }
  // The system's service lives for the whole process: share it without
  // ownership.
  return std::shared_ptr<orv::platform::FileService>(&orv::platform::FileService::Default(),
                                                     [](orv::platform::FileService*) {});
}

// Compares a header name without regard to case. Only name is lowered, so wanted must be given in
// lower case: "Content-MD5" matches "content-md5", but nothing could match a wanted text with a
// capital in it.
bool HeaderNamed(const std::string& name, const char* wanted) {
  if (name.size() != std::char_traits<char>::length(wanted)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // above 127 may have.
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  }
  return true;
}

}  // namespace

ScopedFileServiceForTesting::ScopedFileServiceForTesting(
    std::shared_ptr<orv::platform::FileService> service) {
  std::lock_guard<std::mutex> lock(Override().mutex);
  Override().files = std::move(service);
}

// Clears the slot rather than putting back an earlier service, which is why two of these must not
// be nested.
ScopedFileServiceForTesting::~ScopedFileServiceForTesting() {
  std::lock_guard<std::mutex> lock(Override().mutex);
  Override().files.reset();
}

OssError ErrorFromStatus(long status, const std::string& key, const std::string& requestId) {
  const char* code = nullptr;
  switch (status) {
    case 400:
      code = "InvalidArgument";
      break;
    case 403:
      code = "AccessDenied";
      break;
    case 404:
      // A 404 without a readable body does not say what was missing, so the request decides: with
      // a key the object is named as missing, without one the bucket.
      code = key.empty() ? "NoSuchBucket" : "NoSuchKey";
      break;
    case 405:
      code = "MethodNotAllowed";
      break;
    case 409:
      code = "Conflict";
      break;
    case 411:
      code = "MissingContentLength";
      break;
    case 412:
      code = "PreconditionFailed";
      break;
    case 416:
      code = "InvalidRange";
      break;
    case 500:
      code = "InternalError";
      break;
    case 503:
      code = "ServiceUnavailable";
      break;
    default:
      break;
  }
  // A status outside the table keeps its number in the code, so 418 becomes "HttpStatus418".
  std::string codeText = code != nullptr ? code : "HttpStatus" + std::to_string(status);
  return OssError(codeText, "The service answered HTTP " + std::to_string(status) + " without an error body.",
                  requestId);
}

// The members are built in the order the header declares them, not in the order of this list.
// transport_ gets the addresses of configuration_, gate_ and the file service, so it has to stay
// declared after all of them; it is then also destroyed before them. A bad endpoint does not fail
// here: it is kept as text and reported by each request.
OssClientImpl::OssClientImpl(const std::string& endpoint, const std::string& accessKeyId,
                             const std::string& accessKeySecret, const std::string& securityToken,
                             const ClientConfiguration& configuration)
    : configuration_(configuration),
      files_(FileServiceFor(configuration)),
      endpoint_(ParseEndpoint(endpoint, configuration.scheme)),
      endpointText_(endpoint),
      accessKeyId_(accessKeyId),
      accessKeySecret_(accessKeySecret),
      securityToken_(securityToken),
      transport_(configuration_, &gate_, *files_) {}

void OssClientImpl::Disable() {
  // The gate closes before the waiters are woken. In the other order a woken transfer could still
  // find the gate open and carry on.
  gate_.Disable();
  transport_.WakeAll();
}

bool OssClientImpl::BackoffBeforeRetry(int attempt) {
  int64_t delayMs = 200;
  // Attempts 1 to 5 wait 200, 400, 800, 1600 and 3200 ms. The sixth doubling step gives 6400,
  // which the cap below turns into 4000, as for every later attempt. The bound in the loop
  // condition also keeps a large attempt number from overflowing the delay.
  for (int i = 1; i < attempt && delayMs < 5000; ++i) delayMs *= 2;
  delayMs = std::min<int64_t>(delayMs, 4000);
  return gate_.SleepFor(std::chrono::milliseconds(delayMs));
}

Attempt<HttpResponse> OssClientImpl::Call(const OssCall& call) { return Perform(call, false, 0); }

Attempt<HttpResponse> OssClientImpl::CallAfterDisable(const OssCall& call, int64_t deadlineMs) {
  return Perform(call, true, deadlineMs);
}

// The common path of Call() and CallAfterDisable(): check the gate, check the endpoint, sign,
// send, record the connection, classify. The two early failures are marked as not retriable, since
// repeating the call would meet the same closed gate or the same endpoint.
Attempt<HttpResponse> OssClientImpl::Perform(const OssCall& call, bool afterDisable, int64_t deadlineMs) {
  if (!afterDisable && gate_.IsDisabled()) return Attempt<HttpResponse>::Failed(DisabledError(), false);
  if (!endpoint_.valid) {
    return Attempt<HttpResponse>::Failed(
        OssError(kInvalidArgumentCode,
                 "The endpoint \"" + endpointText_ + "\" is not a valid http or https host[:port]."),
        false);
  }
  const HttpRequest request = SignedRequest(call, afterDisable, deadlineMs);
  HttpResponse response;
  const TransportResult transport = transport_.Perform(request, &response);
  // Must come before Classify(), which takes the response by move. It runs for failed exchanges
  // too, so a connection that was opened still counts.
  NoteConnection(response);
  return Classify(call, transport, std::move(response));
}

HttpRequest OssClientImpl::SignedRequest(const OssCall& call, bool afterDisable, int64_t deadlineMs) const {
  HttpRequest request;
  request.method = call.method;
  request.url = UrlFor(endpoint_, call.bucket, call.key, call.query);
  request.body = call.body;
  request.sink = call.sink;
  request.observer = call.observer;
  request.limitUpload = call.paceUpload;
  request.expectedResponseBytes = call.expectedBodyBytes;
  request.runsWhenDisabled = afterDisable;
  request.deadlineMs = deadlineMs;
  // A raw pointer: the configuration copy held by this client keeps the limiter alive while the
  // request runs.
  request.limiter =
      call.paceUpload ? configuration_.sendRateLimiter.get() : configuration_.recvRateLimiter.get();

  StringToSignInput toSign;
  toSign.verb = call.method;
  // The date is formatted once and used for both the signature and the Date header. Two separate
  // calls could fall into different seconds, and the service would then compute another signature.
  toSign.date = HttpDate(std::time(nullptr));
  toSign.canonicalResource = CanonicalResource(call.bucket, call.key, call.query);
  request.headers = call.headers;
  request.headers.emplace_back("Host", HostFor(endpoint_, call.bucket));
  request.headers.emplace_back("Date", toSign.date);
  if (!securityToken_.empty()) request.headers.emplace_back("x-oss-security-token", securityToken_);
  // The content type and MD5 enter the string to sign at places of their own, so they are picked
  // out of the headers here. If a name occurs twice, the last value is signed.
  for (const auto& header : request.headers) {
    if (HeaderNamed(header.first, "content-type")) toSign.contentType = header.second;
    if (HeaderNamed(header.first, "content-md5")) toSign.contentMd5 = header.second;
  }
  // The copy is taken after the security token was added, so the signer sees it, and before
  // Authorization, which cannot be part of its own signature.
  toSign.headers = request.headers;
  // Without any credentials the request goes out unsigned, as an anonymous one. One non-empty half
  // is enough to sign.
  if (!accessKeyId_.empty() || !accessKeySecret_.empty()) {
    std::string signature = SignatureV1(accessKeySecret_, StringToSign(toSign));
    request.headers.emplace_back("Authorization", AuthorizationHeaderValue(accessKeyId_, signature));
  }
  return request;
}

void OssClientImpl::NoteConnection(const HttpResponse& response) {
  if (response.newConnection) connectionsOpened_.fetch_add(1, std::memory_order_relaxed);
  if (response.connectRoundTripUs > 0) {
    int64_t shortest = roundTripUs_.load(std::memory_order_relaxed);
    // Keeps the minimum without a lock. A failed exchange reloads shortest, so the test is made
    // again against what another thread stored. With 0 stored, 30000 is taken as the first value;
    // 20000 then replaces it, and a later 25000 changes nothing.
    while ((shortest == 0 || response.connectRoundTripUs < shortest) &&
           !roundTripUs_.compare_exchange_weak(shortest, response.connectRoundTripUs,
                                               std::memory_order_relaxed)) {
    }
  }
}

Attempt<HttpResponse> OssClientImpl::Classify(const OssCall& call, const TransportResult& transport,
                                              HttpResponse response) const {
  Attempt<HttpResponse> result;
  // Read before the response is moved into the result on the next line.
  const std::string requestId = response.Header("x-oss-request-id");
  result.value = std::move(response);
  switch (transport.status) {
    case TransportStatus::kDisabled:
      result.error = DisabledError();
      return result;
    case TransportStatus::kLocalFailure:
      result.error = OssError(kFileErrorCode, transport.message, requestId);
      return result;
    case TransportStatus::kResponseTooLarge:
      result.error = OssError(kResponseErrorCode,
                              "The service's answer was refused: " + transport.message + ".", requestId);
      return result;
    case TransportStatus::kNetworkFailure:
      result.error = OssError(kNetworkErrorCode,
                              "HTTP exchange with the service failed: " + transport.message, requestId);
      // A network failure may pass, so it can be tried again; a refused certificate would be
      // refused again.
      result.retriable = !transport.certificateRefused;
      result.silentPeer = transport.silentPeer;
      if (LogEnabled(LogLevel::Warn)) {
        LogLine(LogLevel::Warn, "%s %s/%s failed: %s", call.method.c_str(), call.bucket.c_str(),
                call.key.c_str(), transport.message.c_str());
      }
      return result;
    case TransportStatus::kOk:
      break;
  }
  const HttpResponse& answer = result.value;
  // Anything outside 200..299 is a failure, redirects included, as the code below does not follow
  // them.
  if (answer.status >= 200 && answer.status < 300) {
    result.ok = true;
    if (LogEnabled(LogLevel::Debug)) {
      LogLine(LogLevel::Debug, "%s %s/%s -> %ld request id %s", call.method.c_str(), call.bucket.c_str(),
              call.key.c_str(), answer.status, requestId.c_str());
    }
    return result;
  }
  // The service's own error body is preferred. Only if it cannot be parsed is the code derived
  // from the status.
  if (!ParseErrorBody(answer.body, &result.error)) {
    result.error = ErrorFromStatus(answer.status, call.key, requestId);
  } else if (result.error.RequestId().empty() && !requestId.empty()) {
    result.error = OssError(result.error.Code(), result.error.Message(), requestId, result.error.HostId());
  }
  // 5xx answers count as passing trouble. RequestTimeout is retried by its code, whatever the
  // status: a 400 with that code is retriable, a 400 with InvalidArgument is not.
  result.retriable = answer.status >= 500 || result.error.Code() == "RequestTimeout";
  if (LogEnabled(LogLevel::Info)) {
    LogLine(LogLevel::Info, "%s %s/%s -> %ld %s request id %s", call.method.c_str(), call.bucket.c_str(),
            call.key.c_str(), answer.status, result.error.Code().c_str(), result.error.RequestId().c_str());
  }
  return result;
}

}  // namespace OSS
}  // namespace AlibabaCloud
