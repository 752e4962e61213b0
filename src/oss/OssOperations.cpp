// Whole operations with retries (HeadObject, PutObject, ListParts...) for callers outside the engines.

#include "oss/OssOperations.h"

#include <algorithm>
#include <set>

#include "oss/OssClientImpl.h"
#include "oss/model/client_errors.h"
#include "oss/model/content_type.h"
#include "oss/object_calls.h"
#include "oss/transfer/local_file.h"
#include "oss/transfer/progress.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Runs complete object and multipart operations against the service, each as one blocking call. An
// operation checks the names first, so a bad one costs no request, then takes the client's
// OssClientImpl and passes a single-attempt function to WithRetries, which repeats it as needed.
// The last Attempt becomes an Outcome that holds either the value or the error. Downloads and
// listings add work around this: a file download asks for the object's size before it fetches, and
// the listing of uploads walks through pages. Sources, sinks and progress observers live on the
// operation's stack and are shared by its attempts.
template <typename R, typename T>
Outcome<R> ToOutcome(const Attempt<T>& attempt, R value) {
  if (!attempt.ok) return Outcome<R>(attempt.error);
  return Outcome<R>(std::move(value));
}

// R stands only in the return type, so it cannot be deduced and each caller has to name it.
template <typename R>
Outcome<R> Fail(const OssError& error) {
  return Outcome<R>(error);
}

// One source, reporter and observer serve all attempts, so body must stay valid until this
// returns. The lambda captures by reference, which is fine because WithRetries hands its result
// back before these locals end.
PutObjectOutcome PutFromSource(const OssClient& client, const std::string& bucket, const std::string& key,
                               const std::string& contentType, BodySource* body,
                               const TransferProgress& progress) {
  OssClientImpl& impl = client.impl();
  TransferProgressReporter reporter(progress, static_cast<int64_t>(body->Size()), 0);
  PartProgress observer(&reporter);
  auto attempt = WithRetries<PutObjectResult>(
      impl, [&] { return PutObjectAttempt(impl, bucket, key, contentType, body, nullptr, &observer); });
  if (!attempt.ok) return Fail<PutObjectResult>(attempt.error);
  // Reached only after a successful attempt, so a failed upload is not reported as finished.
  reporter.Finish();
  return PutObjectOutcome(attempt.value);
}

}  // namespace

PutObjectOutcome PutObjectFromBuffer(const OssClient& client, const std::string& bucket,
                                     const std::string& key, const std::string& data,
                                     const PutObjectOptions& options) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<PutObjectResult>(error);
  MemorySource source(data);
  // A type given by the caller wins; otherwise it is derived from the object key, as a buffer has
  // no file name to go by.
  std::string type = options.contentType.empty() ? ContentTypeForPath(key) : options.contentType;
  return PutFromSource(client, bucket, key, type, &source, options.progress);
}

// Downloads an object, or one byte range of it, into filePath starting at fileOffset. The steps
// run from cheap to costly: names, target folder, a HEAD for size and ETag, the range check, and
// only then the file is opened. A missing object or a bad range therefore leaves no new file
// behind.
GetObjectOutcome GetObjectToFile(const OssClient& client, const std::string& bucket, const std::string& key,
                                 const std::string& filePath, uint64_t fileOffset, const ByteRange& range,
                                 const TransferProgress& progress) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<GetObjectResult>(error);
  OssClientImpl& impl = client.impl();
  if (!CheckTargetFolder(impl.Files(), filePath, &error)) return Fail<GetObjectResult>(error);
  // The size found here bounds the range and tells how many bytes must arrive. The ETag goes along
  // with the GET below, to tie the download to the object this answer described.
  auto head = WithRetries<ObjectMetadata>(impl, [&] { return HeadObjectAttempt(impl, bucket, key); });
  if (!head.ok) return Fail<GetObjectResult>(head.error);
  uint64_t size = head.value.contentLength;
  ByteRange effective = range;
  uint64_t expected = size;
  if (range.set) {
    // Both ends are inclusive, so the last valid position is size - 1. For 1000 bytes, 0-999
    // passes and 0-1000 fails. An empty object rejects every set range.
    if (range.first > range.last || range.last >= size) {
      return Fail<GetObjectResult>(
          OssError(kInvalidArgumentCode, "The byte range " + std::to_string(range.first) + "-" +
                                             std::to_string(range.last) + " lies outside the object of " +
                                             std::to_string(size) + " bytes."));
    }
    // The check above ensures first <= last < size, so this neither wraps below zero nor
    // overflows: 200-299 gives 100 bytes.
    expected = range.last - range.first + 1;
  }
  orv::platform::FileService& files = impl.Files();
  std::unique_ptr<orv::platform::WritableFile> file;
  // An existing file is opened first and a new one is created only when none was found. Any other
  // failure, such as a refused permission, skips the creation and is reported below with its own
  // status.
  orv::platform::IoStatus status =
      files.OpenForWriting(filePath, orv::platform::CreateMode::kOpenExisting, &file);
  if (status.kind == orv::platform::IoErrorKind::kNotFound) {
    status = files.OpenForWriting(filePath, orv::platform::CreateMode::kExclusive, &file);
  }
  if (!status.ok()) return Fail<GetObjectResult>(FileError("open", filePath, status));
  TransferProgressReporter reporter(progress, static_cast<int64_t>(expected), 0);
  PartProgress observer(&reporter);
  // The sink holds a bare pointer to the file, so file must outlive it. It keeps no digest; the
  // byte count is what gets checked after each attempt.
  FileRangeSink sink(file.get(), filePath, fileOffset, expected, BodyDigest::kNone);
  Attempt<GetObjectResult> attempt;
  // Zero is possible only for an empty object fetched without a range, as a set range covers at
  // least one byte. There is nothing to fetch then, and the else branch fills the result from the
  // HEAD answer.
  if (expected > 0) {
    attempt = WithRetries<GetObjectResult>(impl, [&] {
      // Sends each attempt back to the start of the window. Without it, a retry would continue
      // behind the bytes of the failed attempt and the count below would be wrong.
      sink.Restart();
      auto got = GetObjectAttempt(impl, bucket, key, effective, &sink, &observer, head.value.eTag, size);
      std::string why;
      // A failure to finish the file is a local one, so it is not retriable: fetching the bytes
      // again would not cure it.
      if (got.ok && !sink.Finish(&why)) {
        return Attempt<GetObjectResult>::Failed(OssError(kFileErrorCode, why, got.value.requestId), false);
      }
      // The exchange can succeed and still deliver too few bytes. This is marked retriable, since
      // a new attempt may bring all of them.
      if (got.ok && sink.Written() != expected) {
        return Attempt<GetObjectResult>::Failed(
            OssError(kIntegrityErrorCode,
                     "The download ended after " + std::to_string(sink.Written()) + " of " +
                         std::to_string(expected) + " bytes.",
                     got.value.requestId),
            true);
      }
      return got;
    });
    if (!attempt.ok) return Fail<GetObjectResult>(attempt.error);
  } else {
    attempt.value.eTag = head.value.eTag;
    attempt.value.requestId = head.value.requestId;
  }
  // The sync comes before reporter.Finish(), so completion is not announced for data that the file
  // service failed to store. The empty download passes here too.
  status = file->Sync();
  if (!status.ok()) return Fail<GetObjectResult>(FileError("sync", filePath, status));
  reporter.Finish();
  // The length reported is that of the requested part, not of the whole object: 100 for the range
  // 200-299.
  attempt.value.contentLength = static_cast<int64_t>(expected);
  return GetObjectOutcome(attempt.value);
}

// Collects the bytes in a local string and moves them to *data only at the end, so a failed
// download leaves the caller's string as it was.
GetObjectOutcome GetObjectToBuffer(const OssClient& client, const std::string& bucket, const std::string& key,
                                   std::string* data, const ByteRange& range) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<GetObjectResult>(error);
  OssClientImpl& impl = client.impl();
  std::string received;
  MemorySink sink(&received);
  auto attempt = WithRetries<GetObjectResult>(impl, [&] {
    // Drops what a failed attempt had already received; otherwise the next attempt's bytes would
    // follow it in the same string.
    received.clear();
    return GetObjectAttempt(impl, bucket, key, range, &sink, nullptr, std::string());
  });
  if (!attempt.ok) return Fail<GetObjectResult>(attempt.error);
  // Has to be read before the string is moved away on the next line.
  attempt.value.contentLength = static_cast<int64_t>(received.size());
  *data = std::move(received);
  return GetObjectOutcome(attempt.value);
}

HeadObjectOutcome HeadObject(const OssClient& client, const std::string& bucket, const std::string& key) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<ObjectMetadata>(error);
  OssClientImpl& impl = client.impl();
  auto attempt = WithRetries<ObjectMetadata>(impl, [&] { return HeadObjectAttempt(impl, bucket, key); });
  return ToOutcome(attempt, attempt.value);
}

RequestOutcome DeleteObject(const OssClient& client, const std::string& bucket, const std::string& key) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<RequestResult>(error);
  OssClientImpl& impl = client.impl();
  auto attempt = WithRetries<RequestResult>(impl, [&] { return DeleteAttempt(impl, bucket, key); });
  return ToOutcome(attempt, attempt.value);
}

InitiateMultipartUploadOutcome InitiateMultipartUpload(const OssClient& client, const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& contentType) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<InitiateMultipartUploadResult>(error);
  OssClientImpl& impl = client.impl();
  // Chosen once, outside the retries, so every attempt asks for the same type.
  std::string type = contentType.empty() ? ContentTypeForPath(key) : contentType;
  auto attempt = WithRetries<std::string>(impl, [&] { return InitiateAttempt(impl, bucket, key, type); });
  // The attempt yields a bare id, which is wrapped here for the caller. After a failure the id in
  // it means nothing, and ToOutcome() returns the error instead.
  InitiateMultipartUploadResult result;
  result.uploadId = attempt.value;
  return ToOutcome(attempt, result);
}

UploadPartOutcome UploadPartFromBuffer(const OssClient& client, const std::string& bucket,
                                       const std::string& key, const std::string& uploadId, int partNumber,
                                       const std::string& data) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<UploadPartResult>(error);
  // Part numbers start at 1. Zero, negative numbers and anything above kMaxPartNumber are turned
  // down here without a request.
  if (partNumber < 1 || partNumber > kMaxPartNumber) {
    return Fail<UploadPartResult>(OssError(kInvalidArgumentCode, "The part number must lie in 1..10000."));
  }
  OssClientImpl& impl = client.impl();
  MemorySource source(data);
  auto attempt = WithRetries<UploadPartResult>(impl, [&] {
    return UploadPartAttempt(impl, bucket, key, uploadId, partNumber, &source, nullptr, nullptr);
  });
  return ToOutcome(attempt, attempt.value);
}

CompleteMultipartUploadOutcome CompleteMultipartUpload(const OssClient& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       std::vector<CompletedPart> parts) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<CompleteMultipartUploadResult>(error);
  // The service wants the parts in ascending order, while callers may have collected them as they
  // finished: 3, 1, 2 is sent as 1, 2, 3. The vector is taken by value, so the caller's own order
  // stays. Sorting removes nothing; two entries with the same number both remain.
  std::sort(parts.begin(), parts.end(),
            [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
  OssClientImpl& impl = client.impl();
  auto attempt = WithRetries<CompleteMultipartUploadResult>(
      impl, [&] { return CompleteAttempt(impl, bucket, key, uploadId, parts); });
  return ToOutcome(attempt, attempt.value);
}

RequestOutcome AbortMultipartUpload(const OssClient& client, const std::string& bucket,
                                    const std::string& key, const std::string& uploadId) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<RequestResult>(error);
  OssClientImpl& impl = client.impl();
  auto attempt = WithRetries<RequestResult>(impl, [&] { return AbortAttempt(impl, bucket, key, uploadId); });
  return ToOutcome(attempt, attempt.value);
}

ListPartsOutcome ListParts(const OssClient& client, const std::string& bucket, const std::string& key,
                           const std::string& uploadId) {
  OssError error;
  if (!CheckObjectName(bucket, key, &error)) return Fail<std::vector<ListedPart>>(error);
  // Not wrapped in WithRetries here, so any repeating of a request has to happen inside
  // ListAllParts().
  auto listed = ListAllParts(client.impl(), bucket, key, uploadId);
  if (!listed.ok) return Fail<std::vector<ListedPart>>(listed.error);
  return ListPartsOutcome(std::move(listed.value));
}

ListMultipartUploadsOutcome ListMultipartUploads(const OssClient& client, const std::string& bucket,
                                                 const std::string& prefix) {
  OssError error;
  // Any key will do: only the bucket name is checked here.
  if (!CheckObjectName(bucket, "-", &error)) return Fail<std::vector<ListedUpload>>(error);
  OssClientImpl& impl = client.impl();
  std::vector<ListedUpload> uploads;
  // The position in the listing is this pair, the key first and then the upload id, since one key
  // may have several unfinished uploads. Both start empty, for the beginning of the listing.
  std::string keyMarker, uploadIdMarker;
  // Every page that promises more must move the position forward, so the
  // listing ends; the count bound keeps what it holds finite.
  for (;;) {
    // Only the current page is retried. The markers change at the end of a round, so each attempt
    // asks for the same page, and the pages gathered before are kept.
    auto attempt = WithRetries<ListUploadsPage>(
        impl, [&] { return ListUploadsAttempt(impl, bucket, prefix, keyMarker, uploadIdMarker); });
    // The listing is all or nothing: a page that fails for good discards the uploads gathered so
    // far, so a caller does not mistake a part for the whole.
    if (!attempt.ok) return Fail<std::vector<ListedUpload>>(attempt.error);
    // Moves the elements out but leaves the page's vector at its length, so the emptiness test
    // further down still holds.
    for (ListedUpload& upload : attempt.value.uploads) uploads.push_back(std::move(upload));
    // Tested before the end of the listing is, so a last page that passes the limit fails as well.
    // Exactly kMaxListedUploads entries are accepted.
    if (uploads.size() > kMaxListedUploads) {
      return Fail<std::vector<ListedUpload>>(
          OssError(kResponseErrorCode,
                   "The bucket holds more than " + std::to_string(kMaxListedUploads) +
                       " unfinished uploads under this prefix; list a narrower prefix.",
                   attempt.value.requestId));
    }
    if (!attempt.value.truncated) return ListMultipartUploadsOutcome(std::move(uploads));
    const ListUploadsPage& page = attempt.value;
    // The pair is compared key first, and by upload id only when the keys are equal. From ("a",
    // "5"), both ("a", "7") and ("b", "1") move forward; ("a", "5") again or ("a", "3") does not,
    // and would make the loop repeat itself.
    const bool advances = page.nextKeyMarker > keyMarker ||
                          (page.nextKeyMarker == keyMarker && page.nextUploadIdMarker > uploadIdMarker);
    // An empty page that promises more is refused too, even if its markers advance: it adds
    // nothing to the count, so the limit above could not end such a series.
    if (!advances || page.uploads.empty()) {
      return Fail<std::vector<ListedUpload>>(OssError(
          kResponseErrorCode, "The service's ListMultipartUploads pages do not advance.", page.requestId));
    }
    keyMarker = page.nextKeyMarker;
    uploadIdMarker = page.nextUploadIdMarker;
  }
}

}  // namespace OSS
}  // namespace AlibabaCloud
