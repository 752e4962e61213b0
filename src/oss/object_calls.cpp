// One HTTP attempt per object operation plus the retry rule; what the engines are built from.

#include "oss/object_calls.h"

#include <algorithm>
#include <cctype>

#include "oss/model/client_errors.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

template <typename T>
Attempt<T> FromFailedCall(const CallResult& call) {
  Attempt<T> attempt = Attempt<T>::Failed(call.error, call.retriable);
  attempt.silentPeer = call.silentPeer;
  return attempt;
}

// Takes the one byte a ranged probe asks for and refuses more, so a service
// that ignores the range never streams a whole object into memory.
class DiscardingSink : public BodySink {
 public:
  bool Write(const char*, size_t size, std::string* error) override {
    received_ += size;
    if (received_ <= 1) return true;
    *error = "the probe received more than the one byte it asked for";
    return false;
  }

 private:
  size_t received_ = 0;
};

bool LooksLikeMd5(const std::string& eTag) {
  if (eTag.size() != 32) return false;
  return std::all_of(eTag.begin(), eTag.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Checks the answer against the bytes sent by the cheapest check it allows:
// the CRC-64 header where the service gives one, else the ETag as the MD5.
// A mismatch means the bytes were damaged on the way, worth a resend.
bool VerifyUpload(OssClientImpl& client, const HttpResponse& response, FileRangeSource* fileBody,
                  const std::string& eTag, OssError* error) {
  if (fileBody == nullptr) return true;
  std::string requestId = response.Header("x-oss-request-id");
  uint64_t serverCrc = 0;
  bool hasCrc = ParseCrc64Header(response.Header("x-oss-hash-crc64ecma"), &serverCrc);
  client.NoteUploadAnswer(hasCrc);
  if (hasCrc) {
    if (serverCrc == fileBody->Crc64()) return true;
    *error =
        OssError(kIntegrityErrorCode,
                 "The CRC-64 the service returned does not match the CRC-64 of the data sent.", requestId);
    return false;
  }
  if (!LooksLikeMd5(eTag)) {
    // Success would be reported for bytes nobody checked.
    *error =
        OssError(kIntegrityErrorCode,
                 "The service's answer carries neither a CRC-64 nor an MD5 ETag; the data sent cannot be "
                 "verified.",
                 requestId);
    return false;
  }
  std::string md5;
  std::string why;
  if (!fileBody->Md5Hex(&md5, &why)) {
    *error = OssError(kIntegrityErrorCode, "The data sent could not be checked: " + why, requestId);
    return false;
  }
  if (SameETag(eTag, md5)) return true;
  *error = OssError(kIntegrityErrorCode,
                    "The ETag the service returned does not match the MD5 of the data sent.", requestId);
  return false;
}

bool ParseCrc64Header(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool CheckObjectName(const std::string& bucket, const std::string& key, OssError* error) {
  if (bucket.empty()) {
    *error = OssError(kInvalidArgumentCode, "The bucket name is empty.");
    return false;
  }
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '-')) {
      *error = OssError(kInvalidArgumentCode, "The bucket name \"" + bucket +
                                                  "\" may hold only lower-case letters, digits and hyphens.");
      return false;
    }
  }
  if (key.empty()) {
    *error = OssError(kInvalidArgumentCode, "The object key is empty.");
    return false;
  }
  if (key[0] == '/' || key[0] == '\\') {
    *error = OssError(kInvalidArgumentCode, "The object key may not start with '/' or '\\'.");
    return false;
  }
  if (key.size() > 1023) {
    *error = OssError(kInvalidArgumentCode, "The object key is longer than 1023 bytes.");
    return false;
  }
  return true;
}

Attempt<ObjectMetadata> HeadObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key) {
  OssCall call;
  call.method = "HEAD";
  call.bucket = bucket;
  call.key = key;
  call.paceUpload = false;
  CallResult result = client.Call(call);
  if (!result.ok && result.response.status == 403) {
    // A HEAD answer never has a body, so a refusal arrives without the
    // service's code and message, and a rejected credential is told apart
    // only by its message. A one-byte ranged GET of the same object brings
    // the service's error document.
    DiscardingSink sink;
    OssCall probe = call;
    probe.method = "GET";
    probe.sink = &sink;
    probe.headers.emplace_back("Range", "bytes=0-0");
    CallResult detailed = client.Call(probe);
    if (!detailed.ok && detailed.response.status == 403) return FromFailedCall<ObjectMetadata>(detailed);
  }
  if (!result.ok) return FromFailedCall<ObjectMetadata>(result);
  const HttpResponse& response = result.response;
  Attempt<ObjectMetadata> attempt;
  ObjectMetadata& meta = attempt.value;
  std::string length = response.Header("content-length");
  uint64_t parsedLength = 0;
  if (!ParseCrc64Header(length, &parsedLength)) {
    return Attempt<ObjectMetadata>::Failed(
        OssError(kResponseErrorCode, "The service's answer to HEAD has no valid Content-Length.",
                 response.Header("x-oss-request-id")),
        false);
  }
  meta.contentLength = parsedLength;
  meta.eTag = StripQuotes(response.Header("etag"));
  meta.lastModified = response.Header("last-modified");
  meta.contentType = response.Header("content-type");
  meta.hasCrc64 = ParseCrc64Header(response.Header("x-oss-hash-crc64ecma"), &meta.crc64);
  meta.requestId = response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

Attempt<PutObjectResult> PutObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key, const std::string& contentType,
                                          BodySource* body, FileRangeSource* fileBody,
                                          ByteObserver* observer) {
  OssCall call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  call.headers.emplace_back("Content-Type", contentType);
  call.body = body;
  call.observer = observer;
  if (body != nullptr) body->Rewind();
  if (observer != nullptr) observer->OnRestart();
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<PutObjectResult>(result);
  Attempt<PutObjectResult> attempt;
  attempt.value.eTag = StripQuotes(result.response.Header("etag"));
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  ParseCrc64Header(result.response.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  OssError error;
  if (!VerifyUpload(client, result.response, fileBody, attempt.value.eTag, &error)) {
    return Attempt<PutObjectResult>::Failed(error, true);
  }
  attempt.ok = true;
  return attempt;
}

Attempt<UploadPartResult> UploadPartAttempt(OssClientImpl& client, const std::string& bucket,
                                            const std::string& key, const std::string& uploadId,
                                            int partNumber, BodySource* body, FileRangeSource* fileBody,
                                            ByteObserver* observer) {
  OssCall call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"partNumber", std::to_string(partNumber), true});
  call.query.push_back({"uploadId", uploadId, true});
  call.body = body;
  call.observer = observer;
  if (body != nullptr) body->Rewind();
  if (observer != nullptr) observer->OnRestart();
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<UploadPartResult>(result);
  Attempt<UploadPartResult> attempt;
  attempt.value.eTag = StripQuotes(result.response.Header("etag"));
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  attempt.value.hasCrc64 =
      ParseCrc64Header(result.response.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  if (attempt.value.eTag.empty()) {
    return Attempt<UploadPartResult>::Failed(
        OssError(kResponseErrorCode, "The service's answer to UploadPart has no ETag.",
                 attempt.value.requestId),
        true);
  }
  OssError error;
  if (!VerifyUpload(client, result.response, fileBody, attempt.value.eTag, &error)) {
    return Attempt<UploadPartResult>::Failed(error, true);
  }
  attempt.ok = true;
  return attempt;
}

bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* last, uint64_t* total) {
  const std::string unit = "bytes ";
  if (text.compare(0, unit.size(), unit) != 0) return false;
  size_t dash = text.find('-', unit.size());
  size_t slash = text.find('/', unit.size());
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  uint64_t a = 0, b = 0, c = 0;
  if (!ParseCrc64Header(text.substr(unit.size(), dash - unit.size()), &a) ||
      !ParseCrc64Header(text.substr(dash + 1, slash - dash - 1), &b) ||
      !ParseCrc64Header(text.substr(slash + 1), &c) || a > b || b >= c) {
    return false;
  }
  *first = a;
  *last = b;
  *total = c;
  return true;
}

Attempt<GetObjectResult> GetObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key, const ByteRange& range, BodySink* sink,
                                          ByteObserver* observer, const std::string& expectedETag,
                                          uint64_t objectSize) {
  OssCall call;
  call.method = "GET";
  call.bucket = bucket;
  call.key = key;
  call.sink = sink;
  call.observer = observer;
  call.paceUpload = false;
  if (range.set) {
    call.headers.emplace_back("Range",
                              "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
    call.expectedBodyBytes = range.last - range.first + 1;
  } else if (objectSize != kUnknownObjectSize) {
    call.expectedBodyBytes = objectSize;
  }
  if (observer != nullptr) observer->OnRestart();
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<GetObjectResult>(result);
  const HttpResponse& response = result.response;
  Attempt<GetObjectResult> attempt;
  attempt.value.eTag = StripQuotes(response.Header("etag"));
  attempt.value.requestId = response.Header("x-oss-request-id");
  uint64_t length = 0;
  if (ParseCrc64Header(response.Header("content-length"), &length)) {
    attempt.value.contentLength = static_cast<int64_t>(length);
  }
  if (!expectedETag.empty() && !SameETag(expectedETag, attempt.value.eTag)) {
    return Attempt<GetObjectResult>::Failed(
        OssError(kSourceChangedCode, "The object changed while it was being downloaded (its ETag differs).",
                 attempt.value.requestId),
        false);
  }
  if (range.set && response.status != 206) {
    // A service that ignores Range sends the whole object: only acceptable
    // when the range was the whole object anyway.
    if (!(range.first == 0 && length == range.last + 1)) {
      return Attempt<GetObjectResult>::Failed(
          OssError(kResponseErrorCode, "The service ignored the requested byte range.",
                   attempt.value.requestId),
          false);
    }
  }
  if (response.status == 206) {
    // Bytes of another range (a confused proxy or cache) written at this
    // range's offset would make a wrong file that every other check passes.
    uint64_t first = 0, last = 0, total = 0;
    bool matches = range.set && ParseContentRange(response.Header("content-range"), &first, &last, &total) &&
                   first == range.first && last == range.last &&
                   (objectSize == kUnknownObjectSize || total == objectSize);
    if (!matches) {
      std::string asked = range.set ? std::to_string(range.first) + "-" + std::to_string(range.last) : "none";
      return Attempt<GetObjectResult>::Failed(
          OssError(
              kResponseErrorCode,
              "The service answered with Content-Range \"" + response.Header("content-range").substr(0, 100) +
                  "\", which is not the range asked for (" + asked + ") of the object's " +
                  (objectSize == kUnknownObjectSize ? std::string("unknown") : std::to_string(objectSize)) +
                  " bytes.",
              attempt.value.requestId),
          true);
    }
  }
  attempt.ok = true;
  return attempt;
}

Attempt<std::string> InitiateAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                     const std::string& contentType) {
  OssCall call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploads", "", false});
  call.headers.emplace_back("Content-Type", contentType);
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<std::string>(result);
  Attempt<std::string> attempt;
  if (!ParseInitiateMultipartUpload(result.response.body, &attempt.value)) {
    return Attempt<std::string>::Failed(
        OssError(kResponseErrorCode, "The service's answer to InitiateMultipartUpload has no UploadId.",
                 result.response.Header("x-oss-request-id")),
        true);
  }
  attempt.ok = true;
  return attempt;
}

Attempt<CompleteMultipartUploadResult> CompleteAttempt(OssClientImpl& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       const std::vector<CompletedPart>& parts) {
  std::string body = BuildCompleteMultipartUploadBody(parts);
  MemorySource source(body);
  OssCall call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploadId", uploadId, true});
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", Md5Base64(body));
  call.body = &source;
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<CompleteMultipartUploadResult>(result);
  // A 200 whose body is an error document did not complete the upload (a
  // failure found after the answer's status went out); another try may.
  OssError inBody;
  if (ParseErrorBody(result.response.body, &inBody)) {
    return Attempt<CompleteMultipartUploadResult>::Failed(
        OssError(inBody.Code(), inBody.Message(), result.response.Header("x-oss-request-id"),
                 inBody.HostId()),
        true);
  }
  Attempt<CompleteMultipartUploadResult> attempt;
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  if (!ParseCompleteMultipartUpload(result.response.body, &attempt.value.eTag)) {
    attempt.value.eTag = StripQuotes(result.response.Header("etag"));
  }
  attempt.value.hasCrc64 =
      ParseCrc64Header(result.response.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  attempt.ok = true;
  return attempt;
}

namespace {

OssCall AbortCall(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  OssCall call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploadId", uploadId, true});
  return call;
}

Attempt<RequestResult> AbortResult(const CallResult& result) {
  if (!result.ok) return FromFailedCall<RequestResult>(result);
  Attempt<RequestResult> attempt;
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

}  // namespace

Attempt<RequestResult> AbortAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId) {
  return AbortResult(client.Call(AbortCall(bucket, key, uploadId)));
}

Attempt<RequestResult> AbortAfterStopAttempt(OssClientImpl& client, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId,
                                             int64_t deadlineMs) {
  return AbortResult(client.CallAfterDisable(AbortCall(bucket, key, uploadId), deadlineMs));
}

Attempt<RequestResult> DeleteAttempt(OssClientImpl& client, const std::string& bucket,
                                     const std::string& key) {
  OssCall call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<RequestResult>(result);
  Attempt<RequestResult> attempt;
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

Attempt<ListPartsPage> ListPartsAttempt(OssClientImpl& client, const std::string& bucket,
                                        const std::string& key, const std::string& uploadId,
                                        int partNumberMarker) {
  OssCall call;
  call.method = "GET";
  call.bucket = bucket;
  call.key = key;
  call.paceUpload = false;
  call.query.push_back({"uploadId", uploadId, true});
  call.query.push_back({"max-parts", "1000", true});
  if (partNumberMarker > 0)
    call.query.push_back({"part-number-marker", std::to_string(partNumberMarker), true});
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<ListPartsPage>(result);
  Attempt<ListPartsPage> attempt;
  if (!ParseListParts(result.response.body, &attempt.value)) {
    return Attempt<ListPartsPage>::Failed(
        OssError(kResponseErrorCode, "The service's answer to ListParts is not a valid part list.",
                 result.response.Header("x-oss-request-id")),
        true);
  }
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

Attempt<ListUploadsPage> ListUploadsAttempt(OssClientImpl& client, const std::string& bucket,
                                            const std::string& prefix, const std::string& keyMarker,
                                            const std::string& uploadIdMarker) {
  OssCall call;
  call.method = "GET";
  call.bucket = bucket;
  call.paceUpload = false;
  call.query.push_back({"uploads", "", false});
  call.query.push_back({"max-uploads", "1000", true});
  if (!prefix.empty()) call.query.push_back({"prefix", prefix, true});
  if (!keyMarker.empty()) {
    call.query.push_back({"key-marker", keyMarker, true});
    call.query.push_back({"upload-id-marker", uploadIdMarker, true});
  }
  CallResult result = client.Call(call);
  if (!result.ok) return FromFailedCall<ListUploadsPage>(result);
  Attempt<ListUploadsPage> attempt;
  if (!ParseListMultipartUploads(result.response.body, &attempt.value)) {
    return Attempt<ListUploadsPage>::Failed(
        OssError(kResponseErrorCode,
                 "The service's answer to ListMultipartUploads is not a valid upload list.",
                 result.response.Header("x-oss-request-id")),
        true);
  }
  attempt.value.requestId = result.response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

}  // namespace OSS
}  // namespace AlibabaCloud
