#pragma once

// Public face of the client layer: the client, its configuration, requests, results and errors.
//
// The object-storage client layer that the transfer tasks and the stand-in
// tool call. Written from the OSS HTTP protocol. Only the names below are
// relied on by the layers above; everything in http/, auth/, model/ and
// transfer/ is internal to this layer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace orv {
namespace platform {
class FileService;
}  // namespace platform
}  // namespace orv

namespace AlibabaCloud {
namespace OSS {

// Global start and shutdown of the layer (HTTP library global state, the
// OSS_SDK_LOG_LEVEL log on standard error). Repeated start does nothing;
// shutdown without start does nothing. Not synchronised: one thread, no
// transfer running.
void InitializeSdk();
void ShutdownSdk();
bool IsSdkInitialized();

// Speed limit consulted before each request and at each progress step.
// Rate is in units of 1024 bytes per second; 0 or negative = unlimited.
class RateLimiter {
 public:
  virtual ~RateLimiter();
  virtual void setRate(int rate) = 0;
  virtual int Rate() const = 0;
};

struct ClientConfiguration {
  ClientConfiguration();

  std::string scheme;  // used when the endpoint has none: "https"
  bool enableCrc64;    // verify x-oss-hash-crc64ecma of transfers
  // When true the layer sets the HTTP library's certificate-verification
  // options itself (verify peer and host, caFile/caPath if set). When false
  // it leaves them at the HTTP library's defaults.
  bool verifySSL;
  std::string caFile;
  std::string caPath;
  // A PEM file of CA certificates trusted beside the system's store (or
  // caFile/caPath), whatever verifySSL says. A file that cannot be read or
  // holds no valid certificate fails every request of the client.
  std::string extraCaFile;
  std::shared_ptr<RateLimiter> sendRateLimiter;
  std::shared_ptr<RateLimiter> recvRateLimiter;
  int64_t connectTimeoutMs;
  int64_t requestTimeoutMs;  // a request that moves no byte for this long fails
  // Every request must also end within connectTimeoutMs + requestTimeoutMs
  // plus its bytes at this average rate (or at half the limit in force when
  // that is lower): a peer that drips its answer cannot hold a request
  // forever. 0 or negative: no such deadline.
  int64_t minAverageBytesPerSecond;
  int maxErrorRetry;  // retries of a failed part/request (5xx, transport)
  std::string proxyHost;
  int proxyPort;
  std::string proxyUserName;
  std::string proxyPassword;
  // Every local-file and time call of the client's transfers; null: the
  // system's own (or a test's override, see OssClientImpl.h).
  std::shared_ptr<orv::platform::FileService> fileService;
};

// The four texts of a service or client error.
class OssError {
 public:
  OssError() = default;
  OssError(std::string code, std::string message, std::string requestId = {}, std::string hostId = {})
      : code_(std::move(code)),
        message_(std::move(message)),
        requestId_(std::move(requestId)),
        hostId_(std::move(hostId)) {}
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& HostId() const { return hostId_; }

 private:
  std::string code_;
  std::string message_;
  std::string requestId_;
  std::string hostId_;
};

template <typename R>
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  explicit Outcome(R result) : success_(true), result_(std::move(result)) {}
  explicit Outcome(OssError error) : success_(false), error_(std::move(error)) {}
  bool isSuccess() const { return success_; }
  const OssError& error() const { return error_; }
  const R& result() const { return result_; }

 private:
  bool success_ = false;
  OssError error_;
  R result_;
};

struct PutObjectResult {
  std::string eTag;
  std::string requestId;
  uint64_t crc64 = 0;
};

struct GetObjectResult {
  std::string eTag;
  std::string requestId;
  int64_t contentLength = 0;
};

using PutObjectOutcome = Outcome<PutObjectResult>;
using GetObjectOutcome = Outcome<GetObjectResult>;

// Called one call at a time (serialised across workers): bytes of this step,
// bytes done so far (never decreasing), total bytes, user data.
using TransferProgressHandler = void (*)(uint32_t increment, int64_t transferred, int64_t total,
                                         void* userData);
struct TransferProgress {
  TransferProgressHandler Handler = nullptr;
  void* UserData = nullptr;
};

constexpr uint64_t kDefaultPartSize = 8388608;
constexpr uint32_t kDefaultThreadNum = 3;

class UploadObjectRequest {
 public:
  UploadObjectRequest(std::string bucket, std::string key, std::string filePath, std::string checkpointDir);
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::string& FilePath() const { return filePath_; }
  const std::string& CheckpointDir() const { return checkpointDir_; }
  uint64_t PartSize() const { return partSize_; }
  uint32_t ThreadNum() const { return threadNum_; }
  const TransferProgress& TransferProgressRecord() const { return progress_; }
  void setPartSize(uint64_t size) { partSize_ = size; }
  void setThreadNum(uint32_t n) { threadNum_ = n; }
  void setTransferProgress(const TransferProgress& p) { progress_ = p; }

 private:
  std::string bucket_, key_, filePath_, checkpointDir_;
  uint64_t partSize_ = kDefaultPartSize;
  uint32_t threadNum_ = kDefaultThreadNum;
  TransferProgress progress_;
};

class DownloadObjectRequest {
 public:
  DownloadObjectRequest(std::string bucket, std::string key, std::string downloadFilePath,
                        std::string checkpointDir);
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::string& DownloadFilePath() const { return downloadFilePath_; }
  const std::string& CheckpointDir() const { return checkpointDir_; }
  uint64_t PartSize() const { return partSize_; }
  uint32_t ThreadNum() const { return threadNum_; }
  const TransferProgress& TransferProgressRecord() const { return progress_; }
  void setPartSize(uint64_t size) { partSize_ = size; }
  void setThreadNum(uint32_t n) { threadNum_ = n; }
  void setTransferProgress(const TransferProgress& p) { progress_ = p; }

 private:
  std::string bucket_, key_, downloadFilePath_, checkpointDir_;
  uint64_t partSize_ = kDefaultPartSize;
  uint32_t threadNum_ = kDefaultThreadNum;
  TransferProgress progress_;
};

// Error code and message of every request made after DisableRequest.
inline constexpr const char* kDisabledErrorCode = "ClientError:100002";
inline constexpr const char* kDisabledErrorMessage = "Disable all requests by upper.";

class OssClientImpl;  // internal

// Thread rule: DisableRequest may be called from any thread at any time; the
// other members from one thread at a time per call (a client may serve
// several calls in sequence).
class OssClient {
 public:
  OssClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKeySecret,
            const ClientConfiguration& configuration);
  OssClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKeySecret,
            const std::string& securityToken, const ClientConfiguration& configuration);
  ~OssClient();
  OssClient(const OssClient&) = delete;
  OssClient& operator=(const OssClient&) = delete;

  // Blocks until the transfer ends; resumes from checkpointDir when given.
  PutObjectOutcome ResumableUploadObject(const UploadObjectRequest& request) const;
  GetObjectOutcome ResumableDownloadObject(const DownloadObjectRequest& request) const;

  // Aborts every request in flight at its next progress step or pacing wait;
  // every later request fails at once with kDisabledErrorCode. There is no
  // way back: a client that was stopped is thrown away.
  void DisableRequest();

  // Plain operations (PutObject, GetObject, HeadObject, DeleteObject, the
  // multipart calls, ListParts) are declared in OssOperations.h, for tests
  // and tools; they, and the live upload's face, reach the implementation
  // here. The engines are handed it directly.
  OssClientImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<OssClientImpl> impl_;
};

}  // namespace OSS
}  // namespace AlibabaCloud
