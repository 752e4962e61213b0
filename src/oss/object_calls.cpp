// One HTTP attempt per object operation plus the retry rule; what the engines are built from.

#include "oss/object_calls.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "oss/model/client_errors.h"
#include "oss/model/decimal.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Takes the one byte a ranged probe asks for and refuses more, so a service
// that ignores the range never streams a whole object into memory.
class DiscardingSink : public BodySink {
 public:
  // The body may arrive in several pieces, so the limit applies to the running total and not to a
  // single call.
  bool Write(const char*, size_t size, std::string* error) override {
    received_ += size;
    if (received_ <= 1) return true;
    *error = "the probe received more than the one byte it asked for";
    return false;
  }

 private:
  size_t received_ = 0;
};

// Tells a plain MD5 from other ETag forms: 32 hex digits followed by "-3", for instance, make 34
// characters and are not taken for an MD5.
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
  // Without a file body there is nothing to compute a checksum from, so the answer is accepted
  // unchecked and the client is not told about it.
  if (fileBody == nullptr) return true;
  std::string requestId = response.Header("x-oss-request-id");
  uint64_t serverCrc = 0;
  bool hasCrc = ParseDecimal(response.Header("x-oss-hash-crc64ecma"), &serverCrc);
  // Reported before the comparison, so the client learns whether the service sends a CRC-64 even
  // when the check then fails.
  client.NoteUploadAnswer(hasCrc);
  if (hasCrc) {
    // When the header is present its verdict is final: a mismatch does not fall back to the ETag,
    // and a match spares the MD5 below.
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
  // The MD5 is asked for only on this path. If it cannot be had, the upload counts as failed,
  // because success here must mean that the bytes were compared.
  if (!fileBody->Md5Hex(&md5, &why)) {
    *error = OssError(kIntegrityErrorCode, "The data sent could not be checked: " + why, requestId);
    return false;
  }
  if (SameETag(eTag, md5)) return true;
  *error = OssError(kIntegrityErrorCode,
                    "The ETag the service returned does not match the MD5 of the data sent.", requestId);
  return false;
}

// Checks names locally and reports the first problem found, bucket before key. On success error is
// left as it was.
bool CheckObjectName(const std::string& bucket, const std::string& key, OssError* error) {
  if (bucket.empty()) {
    *error = OssError(kInvalidArgumentCode, "The bucket name is empty.");
    return false;
  }
  for (char c : bucket) {
    // The cast matters: passing a negative char, as UTF-8 bytes can be, to the cctype functions is
    // undefined behaviour.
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
  // Reading key[0] relies on the empty-key check above.
  if (key[0] == '/' || key[0] == '\\') {
    *error = OssError(kInvalidArgumentCode, "The object key may not start with '/' or '\\'.");
    return false;
  }
  // The limit counts bytes, not characters: 341 three-byte UTF-8 characters make exactly 1023 and
  // pass, 342 make 1026 and fail.
  if (key.size() > 1023) {
    *error = OssError(kInvalidArgumentCode, "The object key is longer than 1023 bytes.");
    return false;
  }
  return true;
}

// Sends a HEAD and builds the metadata from the answer's headers alone. A 403 costs a second
// request, made just to learn the reason for the refusal.
Attempt<ObjectMetadata> HeadObjectAttempt(OssClientImpl& client, const std::string& bucket,
                                          const std::string& key) {
  OssCall call;
  call.method = "HEAD";
  call.bucket = bucket;
  call.key = key;
  call.paceUpload = false;
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok && result.value.status == 403) {
    // A HEAD answer never has a body, so a refusal arrives without the
    // service's code and message, and a rejected credential is told apart
    // only by its message. A one-byte ranged GET of the same object brings
    // the service's error document.
    DiscardingSink sink;
    // Copying the call keeps the probe on the same bucket and key, so its refusal concerns the
    // same object. The sink lives on this stack frame and must outlast the Call below.
    OssCall probe = call;
    probe.method = "GET";
    probe.sink = &sink;
    probe.headers.emplace_back("Range", "bytes=0-0");
    Attempt<HttpResponse> detailed = client.Call(probe);
    // The probe's failure replaces the first one only if it is a 403 too. If the probe succeeds or
    // fails in some other way, the HEAD's own 403 is returned below.
    if (!detailed.ok && detailed.value.status == 403) return FailedAs<ObjectMetadata>(detailed);
  }
  if (!result.ok) return FailedAs<ObjectMetadata>(result);
  const HttpResponse& response = result.value;
  Attempt<ObjectMetadata> attempt;
  ObjectMetadata& meta = attempt.value;
  std::string length = response.Header("content-length");
  uint64_t parsedLength = 0;
  // The length is required, since a default of 0 would pass for an empty object. The other headers
  // may be missing and then leave empty fields.
  if (!ParseDecimal(length, &parsedLength)) {
    return Attempt<ObjectMetadata>::Failed(
        OssError(kResponseErrorCode, "The service's answer to HEAD has no valid Content-Length.",
                 response.Header("x-oss-request-id")),
        false);
  }
  meta.contentLength = parsedLength;
  meta.eTag = StripQuotes(response.Header("etag"));
  meta.lastModified = response.Header("last-modified");
  meta.contentType = response.Header("content-type");
  // ParseDecimal leaves its output alone on failure, so crc64 stays 0 and hasCrc64 is what tells a
  // missing checksum from a real value of 0.
  meta.hasCrc64 = ParseDecimal(response.Header("x-oss-hash-crc64ecma"), &meta.crc64);
  meta.requestId = response.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

// Sends the whole object in one request. The bytes come from body, while fileBody serves for
// checking the answer; passing null for fileBody turns that check off.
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
  // A retry runs this function again with the same body and observer. Without the rewind it would
  // send from where the last attempt stopped, and without OnRestart the observer would not learn
  // that counting begins anew.
  if (body != nullptr) body->Rewind();
  if (observer != nullptr) observer->OnRestart();
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<PutObjectResult>(result);
  Attempt<PutObjectResult> attempt;
  attempt.value.eTag = StripQuotes(result.value.Header("etag"));
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  // The return value is ignored on purpose of the flow: VerifyUpload parses the same header
  // itself, and crc64 keeps its initial value when the header is absent or malformed.
  ParseDecimal(result.value.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  OssError error;
  if (!VerifyUpload(client, result.value, fileBody, attempt.value.eTag, &error)) {
    // The true marks the failure as worth another attempt, since damage on the way need not happen
    // twice.
    return Attempt<PutObjectResult>::Failed(error, true);
  }
  attempt.ok = true;
  return attempt;
}

// Works like PutObjectAttempt, with the part number and upload id in the query to make the PUT
// store one part of a multipart upload instead of the object.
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
  // As for a whole object, both must start over before every attempt, because an earlier one may
  // have consumed part of the body.
  if (body != nullptr) body->Rewind();
  if (observer != nullptr) observer->OnRestart();
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<UploadPartResult>(result);
  Attempt<UploadPartResult> attempt;
  attempt.value.eTag = StripQuotes(result.value.Header("etag"));
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  attempt.value.hasCrc64 = ParseDecimal(result.value.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  // The completing request names each part by number and ETag, so a part without an ETag is of no
  // use even if its CRC-64 matches. This is tested first for that reason.
  if (attempt.value.eTag.empty()) {
    return Attempt<UploadPartResult>::Failed(
        OssError(kResponseErrorCode, "The service's answer to UploadPart has no ETag.",
                 attempt.value.requestId),
        true);
  }
  OssError error;
  if (!VerifyUpload(client, result.value, fileBody, attempt.value.eTag, &error)) {
    return Attempt<UploadPartResult>::Failed(error, true);
  }
  attempt.ok = true;
  return attempt;
}

// Splits a Content-Range value: "bytes 0-99/500" has its dash at index 7 and its slash at 10,
// which gives first 0, last 99 and total 500. The outputs are written only if everything is valid.
bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* last, uint64_t* total) {
  const std::string unit = "bytes ";
  if (text.compare(0, unit.size(), unit) != 0) return false;
  size_t dash = text.find('-', unit.size());
  size_t slash = text.find('/', unit.size());
  // A slash before the dash would make the length slash - dash - 1 below wrap around to a huge
  // number.
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  uint64_t a = 0, b = 0, c = 0;
  // ParseDecimal refuses empty pieces and the "*" that stands for an unknown total. The last byte
  // is inclusive, so it must be below the total: 0-499/500 passes and 0-500/500 does not.
  if (!ParseDecimal(text.substr(unit.size(), dash - unit.size()), &a) ||
      !ParseDecimal(text.substr(dash + 1, slash - dash - 1), &b) ||
      !ParseDecimal(text.substr(slash + 1), &c) || a > b || b >= c) {
    return false;
  }
  *first = a;
  *last = b;
  *total = c;
  return true;
}

// Streams the object or one range of it into sink, then judges the answer by its headers. Those
// checks come after the transfer, so bytes already in the sink count only if the returned attempt
// is ok. The observer is restarted here, but the sink is not.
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
    // Both ends are inclusive, hence the + 1: bytes 100 to 199 are 100 bytes. The range must have
    // first no greater than last, or the subtraction wraps.
    call.expectedBodyBytes = range.last - range.first + 1;
  } else if (objectSize != kUnknownObjectSize) {
    call.expectedBodyBytes = objectSize;
  }
  if (observer != nullptr) observer->OnRestart();
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<GetObjectResult>(result);
  const HttpResponse& response = result.value;
  Attempt<GetObjectResult> attempt;
  attempt.value.eTag = StripQuotes(response.Header("etag"));
  attempt.value.requestId = response.Header("x-oss-request-id");
  uint64_t length = 0;
  // If the header is missing or malformed, length stays 0, which also makes the whole-object
  // exception for an ignored range fail below.
  if (ParseDecimal(response.Header("content-length"), &length)) {
    attempt.value.contentLength = static_cast<int64_t>(length);
  }
  // An empty expectedETag skips this check. A mismatch is not marked for another try, because
  // repeating the request would fetch the changed object again.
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
    // The tests run from left to right, so the parsed numbers are compared only after
    // ParseContentRange has set them. A 206 to a request without a range fails at once, and the
    // total is compared only when the object's size is known.
    bool matches = range.set && ParseContentRange(response.Header("content-range"), &first, &last, &total) &&
                   first == range.first && last == range.last &&
                   (objectSize == kUnknownObjectSize || total == objectSize);
    if (!matches) {
      // The text is built for the error message alone; the header quoted beside it is cut to 100
      // characters to keep the message short.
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

// Opens a multipart upload and returns its id, which the part, complete, abort and list-parts
// calls then carry in their query.
Attempt<std::string> InitiateAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                     const std::string& contentType) {
  OssCall call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploads", "", false});
  call.headers.emplace_back("Content-Type", contentType);
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<std::string>(result);
  Attempt<std::string> attempt;
  // The parser refuses an empty id, so an ok attempt holds one that is usable in later calls.
  if (!ParseInitiateMultipartUpload(result.value.body, &attempt.value)) {
    return Attempt<std::string>::Failed(
        OssError(kResponseErrorCode, "The service's answer to InitiateMultipartUpload has no UploadId.",
                 result.value.Header("x-oss-request-id")),
        true);
  }
  attempt.ok = true;
  return attempt;
}

// Joins the uploaded parts into the object. The parts must be in ascending order already, since
// the body is written in the order given.
Attempt<CompleteMultipartUploadResult> CompleteAttempt(OssClientImpl& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       const std::vector<CompletedPart>& parts) {
  std::string body = BuildCompleteMultipartUploadBody(parts);
  // The call holds a pointer to source, so source and body must both live until Call returns.
  MemorySource source(body);
  OssCall call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploadId", uploadId, true});
  call.headers.emplace_back("Content-Type", "application/xml");
  // The digest is taken over the same string that is sent, so body must not change between here
  // and the call.
  call.headers.emplace_back("Content-MD5", Md5Base64(body));
  call.body = &source;
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<CompleteMultipartUploadResult>(result);
  // A 200 whose body is an error document did not complete the upload (a
  // failure found after the answer's status went out); another try may.
  OssError inBody;
  // This must come before the result is read: an error document is not a completion result, and
  // the header fallback below would otherwise turn it into a success.
  if (ParseErrorBody(result.value.body, &inBody)) {
    return Attempt<CompleteMultipartUploadResult>::Failed(
        OssError(inBody.Code(), inBody.Message(), result.value.Header("x-oss-request-id"), inBody.HostId()),
        true);
  }
  Attempt<CompleteMultipartUploadResult> attempt;
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  if (!ParseCompleteMultipartUpload(result.value.body, &attempt.value.eTag)) {
    // Reached when the body is empty or is not a completion document; the response header is then
    // the remaining source for the ETag.
    attempt.value.eTag = StripQuotes(result.value.Header("etag"));
  }
  attempt.value.hasCrc64 = ParseDecimal(result.value.Header("x-oss-hash-crc64ecma"), &attempt.value.crc64);
  attempt.ok = true;
  return attempt;
}

namespace {

// The upload id in the query is what makes this DELETE an abort. Without it the request would be
// the one DeleteAttempt sends, which removes the object itself.
OssCall AbortCall(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  OssCall call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  call.query.push_back({"uploadId", uploadId, true});
  return call;
}

// Shared by both abort functions, so that they report success and failure alike; the request id is
// all that a successful answer contributes.
Attempt<RequestResult> AbortResult(const Attempt<HttpResponse>& result) {
  if (!result.ok) return FailedAs<RequestResult>(result);
  Attempt<RequestResult> attempt;
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

}  // namespace

Attempt<RequestResult> AbortAttempt(OssClientImpl& client, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId) {
  return AbortResult(client.Call(AbortCall(bucket, key, uploadId)));
}

// Sends the same request as AbortAttempt but through CallAfterDisable, which is given the deadline
// in deadlineMs.
Attempt<RequestResult> AbortAfterStopAttempt(OssClientImpl& client, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId,
                                             int64_t deadlineMs) {
  return AbortResult(client.CallAfterDisable(AbortCall(bucket, key, uploadId), deadlineMs));
}

// Deletes the object itself; with no upload id in the query, multipart uploads under the same key
// are not addressed.
Attempt<RequestResult> DeleteAttempt(OssClientImpl& client, const std::string& bucket,
                                     const std::string& key) {
  OssCall call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<RequestResult>(result);
  Attempt<RequestResult> attempt;
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

// Fetches a single page of at most 1000 parts, those after partNumberMarker. ListAllParts calls it
// repeatedly to get the full list.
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
  // Part numbers start at 1, so 0 stands for the first page and the parameter is left out.
  if (partNumberMarker > 0)
    call.query.push_back({"part-number-marker", std::to_string(partNumberMarker), true});
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<ListPartsPage>(result);
  Attempt<ListPartsPage> attempt;
  if (!ParseListParts(result.value.body, &attempt.value)) {
    return Attempt<ListPartsPage>::Failed(
        OssError(kResponseErrorCode, "The service's answer to ListParts is not a valid part list.",
                 result.value.Header("x-oss-request-id")),
        true);
  }
  // Set after parsing, because ParseListParts replaces the whole page and would wipe an id stored
  // earlier.
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

// Follows the pages until one is not truncated and returns all parts or an error, never a partial
// list. Parts stay in the order the service listed them; nothing here sorts them.
Attempt<std::vector<ListedPart>> ListAllParts(OssClientImpl& client, const std::string& bucket,
                                              const std::string& key, const std::string& uploadId) {
  std::vector<ListedPart> parts;
  std::set<int> seen;
  int marker = 0;
  // Every page must add a part and move the marker on, and neither passes
  // the highest part number, so this ends after at most 10000 pages
  // whatever the service answers; a part number listed twice is kept once,
  // so at most 10000 parts are ever held.
  for (;;) {
    // Retries apply to one page at a time, so a failure on a late page does not fetch the earlier
    // ones again. The marker changes only after a page is accepted, so a retry asks for the same
    // page.
    auto attempt = WithRetries<ListPartsPage>(
        client, [&] { return ListPartsAttempt(client, bucket, key, uploadId, marker); });
    // Marked as not worth another try, since WithRetries has already applied the retry rule to
    // this page.
    if (!attempt.ok) return Attempt<std::vector<ListedPart>>::Failed(attempt.error, false);
    size_t before = parts.size();
    for (ListedPart& part : attempt.value.parts) {
      // The insert reports whether the number is new, so the first listing of a part wins and
      // later ones are dropped.
      if (seen.insert(part.partNumber).second) parts.push_back(std::move(part));
    }
    // Tested before the progress check, so a last page may be empty; an upload without parts gives
    // an empty list and ok.
    if (!attempt.value.truncated) {
      Attempt<std::vector<ListedPart>> listed;
      listed.ok = true;
      listed.value = std::move(parts);
      return listed;
    }
    // A page that promises more must bring a new part and move the marker on.
    if (parts.size() == before || attempt.value.nextPartNumberMarker <= marker ||
        attempt.value.nextPartNumberMarker >= kMaxPartNumber) {
      return Attempt<std::vector<ListedPart>>::Failed(
          OssError(kResponseErrorCode,
                   "The service's ListParts pages do not advance (next part marker " +
                       std::to_string(attempt.value.nextPartNumberMarker) + " after " +
                       std::to_string(marker) + ").",
                   attempt.value.requestId),
          false);
    }
    // With 2500 parts numbered from 1 and full pages, the marker goes 0, 1000, 2000, and the third
    // page ends the loop.
    marker = attempt.value.nextPartNumberMarker;
  }
}

// Fetches one page of the bucket's unfinished multipart uploads. No key is set, because the
// request addresses the bucket; following further pages is left to the caller, who passes back the
// two next markers.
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
  // The upload id marker only refines the position within a key, so it goes out together with a
  // key marker; an empty key marker asks for the first page.
  if (!keyMarker.empty()) {
    call.query.push_back({"key-marker", keyMarker, true});
    call.query.push_back({"upload-id-marker", uploadIdMarker, true});
  }
  Attempt<HttpResponse> result = client.Call(call);
  if (!result.ok) return FailedAs<ListUploadsPage>(result);
  Attempt<ListUploadsPage> attempt;
  if (!ParseListMultipartUploads(result.value.body, &attempt.value)) {
    return Attempt<ListUploadsPage>::Failed(
        OssError(kResponseErrorCode,
                 "The service's answer to ListMultipartUploads is not a valid upload list.",
                 result.value.Header("x-oss-request-id")),
        true);
  }
  // As with the part list, the parser replaces the whole page, so the request id has to be stored
  // afterwards.
  attempt.value.requestId = result.value.Header("x-oss-request-id");
  attempt.ok = true;
  return attempt;
}

}  // namespace OSS
}  // namespace AlibabaCloud
