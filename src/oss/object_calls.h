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
#include "oss/http/bodies.h"
#include "oss/model/client_errors.h"
#include "oss/model/object_results.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {

// Runs attempt() until it succeeds, fails for good, the retries run out or
// the client is disabled; beforeRetry() runs before each new attempt. A
// peer that stays silent gets one more try (a kept-alive connection may
// have died unseen), not every retry: each would wait the whole timeout.
template <typename T, typename F, typename G>
Attempt<T> WithRetries(OssClientImpl& client, F attempt, G beforeRetry) {
  Attempt<T> result = attempt();
  int silent = result.silentPeer ? 1 : 0;
  for (int retry = 1; !result.ok && result.retriable && retry <= client.MaxRetries() && silent < 2; ++retry) {
    if (client.IsDisabled() || !client.BackoffBeforeRetry(retry))
      return Attempt<T>::Failed(DisabledError(), false);
    beforeRetry();
    result = attempt();
    if (!result.ok && result.silentPeer) ++silent;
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
// different ETag fails with kSourceChangedCode. A ranged answer must say in
// Content-Range that it holds exactly the range asked for, of an object of
// objectSize bytes (kUnknownObjectSize: any size).
constexpr uint64_t kUnknownObjectSize = UINT64_MAX;
Attempt<GetObjectResult> GetObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key, const ByteRange& range, BodySink* sink,
                                          ByteObserver* observer, const std::string& expectedETag,
                                          uint64_t objectSize = kUnknownObjectSize);

// "bytes FIRST-LAST/TOTAL" of a 206 answer; false when it is not that.
bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* last, uint64_t* total);

Attempt<std::string> InitiateAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                     const std::string& contentType);

Attempt<CompleteMultipartUploadResult> CompleteAttempt(OssClientImpl& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       const std::vector<CompletedPart>& parts);

Attempt<RequestResult> AbortAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId);

// The same abort made by a client that a stop has disabled: one try, ended
// after deadlineMs (by default kAbortAfterStopMs, so that the stop still
// returns promptly).
constexpr int64_t kAbortAfterStopMs = 100;
Attempt<RequestResult> AbortAfterStopAttempt(OssClientImpl& client, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId,
                                             int64_t deadlineMs = kAbortAfterStopMs);

Attempt<RequestResult> DeleteAttempt(OssClientImpl& client, const std::string& bucket,
                                     const std::string& key);

Attempt<ListPartsPage> ListPartsAttempt(OssClientImpl& client, const std::string& bucket,
                                        const std::string& key, const std::string& uploadId,
                                        int partNumberMarker);

// Every part of the upload, following the service's pages, each page with
// retries.
Attempt<std::vector<ListedPart>> ListAllParts(OssClientImpl& client, const std::string& bucket,
                                              const std::string& key, const std::string& uploadId);

// One page of the bucket's unfinished multipart uploads whose keys start
// with prefix, after the (keyMarker, uploadIdMarker) position.
Attempt<ListUploadsPage> ListUploadsAttempt(OssClientImpl& client, const std::string& bucket,
                                            const std::string& prefix, const std::string& keyMarker,
                                            const std::string& uploadIdMarker);

// The check of an upload's answer against its file body (null: nothing to
// check): CRC-64 against x-oss-hash-crc64ecma where the answer carries it,
// else MD5 against an ETag that looks like one. Tells client what it saw.
bool VerifyUpload(OssClientImpl& client, const HttpResponse& response, FileRangeSource* fileBody,
                  const std::string& eTag, OssError* error);

}  // namespace OSS
}  // namespace AlibabaCloud
