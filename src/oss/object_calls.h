#pragma once

// One HTTP attempt per object operation plus the retry rule; what the engines are built from.
//
// Single attempts of the object operations on a client's internals, one HTTP
// request each, with the integrity checks of each answer. The engines retry
// these part by part through WithRetries; the plain operations of
// OssOperations.h wrap them with the same rule for everyone else.

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClientImpl.h"
#include "oss/OssOperations.h"
#include "oss/http/bodies.h"
#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {

template <typename T>
struct Attempt {
  bool ok = false;
  bool retriable = false;
  T value{};
  OssError error;

  static Attempt Failed(const OssError& error, bool retriable) {
    Attempt attempt;
    attempt.error = error;
    attempt.retriable = retriable;
    return attempt;
  }
};

// Runs attempt() until it succeeds, fails for good, the retries run out or
// the client is disabled; beforeRetry() runs before each new attempt.
template <typename T, typename F, typename G>
Attempt<T> WithRetries(OssClientImpl& client, F attempt, G beforeRetry) {
  Attempt<T> result = attempt();
  for (int retry = 1; !result.ok && result.retriable && retry <= client.MaxRetries(); ++retry) {
    if (client.IsDisabled() || !client.BackoffBeforeRetry(retry))
      return Attempt<T>::Failed(DisabledError(), false);
    beforeRetry();
    result = attempt();
  }
  if (!result.ok && client.IsDisabled()) return Attempt<T>::Failed(DisabledError(), false);
  return result;
}

template <typename T, typename F>
Attempt<T> WithRetries(OssClientImpl& client, F attempt) {
  return WithRetries<T>(client, attempt, [] {});
}

// True when bucket and key are acceptable, else false with the error to return.
bool CheckObjectName(const std::string& bucket, const std::string& key, OssError* error);

Attempt<ObjectMetadata> HeadObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key);

Attempt<PutObjectResult> PutObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key, const std::string& contentType,
                                          BodySource* body, FileRangeSource* fileBody,
                                          ByteObserver* observer);

Attempt<UploadPartResult> UploadPartAttempt(OssClientImpl& client, const std::string& bucket,
                                            const std::string& key, const std::string& uploadId,
                                            int partNumber, BodySource* body, FileRangeSource* fileBody,
                                            ByteObserver* observer);

// expectedETag (without quotes) may be empty; when set, an answer for a
// different ETag fails with kSourceChangedCode.
Attempt<GetObjectResult> GetObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key, const ByteRange& range, BodySink* sink,
                                          ByteObserver* observer, const std::string& expectedETag);

Attempt<std::string> InitiateAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                     const std::string& contentType);

Attempt<CompleteMultipartUploadResult> CompleteAttempt(OssClientImpl& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       const std::vector<CompletedPart>& parts);

Attempt<RequestResult> AbortAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId);

Attempt<RequestResult> DeleteAttempt(OssClientImpl& client, const std::string& bucket,
                                     const std::string& key);

Attempt<ListPartsPage> ListPartsAttempt(OssClientImpl& client, const std::string& bucket,
                                        const std::string& key, const std::string& uploadId,
                                        int partNumberMarker);

bool ParseCrc64Header(const std::string& text, uint64_t* value);

// The check of an upload's answer against its file body (null: nothing to
// check): CRC-64 against x-oss-hash-crc64ecma where the answer carries it,
// else MD5 against an ETag that looks like one. Tells client what it saw.
bool VerifyUpload(OssClientImpl& client, const HttpResponse& response, FileRangeSource* fileBody,
                  const std::string& eTag, OssError* error);

}  // namespace OSS
}  // namespace AlibabaCloud
