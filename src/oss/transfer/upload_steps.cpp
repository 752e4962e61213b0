/*
 * Carries out the separate steps of an upload on data the engine owns, and keeps nothing between
 * calls. A part's record is filled by SendPart, or by AdoptListedPart for a part the service
 * already holds. A later run compares the records with the service's list and with the local file
 * before it trusts them. CompleteFromParts finally turns them into the object, using their ETags
 * for the request and their checksums to check the result.
 */
#include "oss/transfer/upload_steps.h"

#include <algorithm>
#include <map>

#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"
#include "oss/transfer/local_file.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// The range's digests as the file holds them now; false when it cannot be
// read whole (the reason does not matter to a comparison).
bool DigestNow(const SourceRange& range, RangeDigests digests, FileRangeDigest* digest) {
  OssError ignored;
  return DigestOfFileRange(*range.file, range.path, range.offset, range.size, digests, digest, &ignored);
}

}  // namespace

// Both failures return false and make the caller start over, but only a file that was read and did
// not parse is removed; one that could not be read is left where it is.
bool LoadUploadCheckpoint(orv::platform::FileService& files, const std::string& path,
                          UploadCheckpoint* checkpoint) {
  std::string text;
  if (!ReadWholeFile(files, path, &text)) return false;
  std::string why;
  if (ParseCheckpoint(text, checkpoint, &why)) return true;
  LogLine(LogLevel::Warn, "upload checkpoint %s discarded: %s", path.c_str(), why.c_str());
  RemoveFileQuietly(files, path);
  return false;
}

// With these codes the same upload cannot be completed by asking again, so UploadRun aborts it and
// drops the checkpoint. After any other code it stays resumable if a checkpoint names it.
bool UploadIsLost(const OssError& error) {
  const std::string& code = error.Code();
  return code == "NoSuchUpload" || code == "InvalidPart" || code == "InvalidPartOrder" ||
         code == "EntityTooSmall";
}

bool SendPart(const UploadTarget& target, const std::string& uploadId, uint64_t number,
              const SourceRange& range, TransferProgressReporter* reporter, UploadCheckpoint::Part* sent,
              OssError* error, SendTurns* turns) {
  FileRangeSource source(range.file, range.path, range.offset, range.size, target.client.UploadDigest());
  // Lives across all attempts, since it remembers what earlier ones counted. If 3 MB of a 5 MB
  // part went out before a failure, the next attempt adds to the progress only after its own first
  // 3 MB.
  PartProgress observer(reporter);
  // Without a reporter no observer is handed on, so no bytes reach a PartProgress that holds a
  // null pointer.
  ByteObserver* counted = reporter != nullptr ? &observer : nullptr;
  auto attempt = WithRetries<UploadPartResult>(
      target.client,
      [&] {
        if (turns == nullptr) {
          return UploadPartAttempt(target.client, target.bucket, target.key, uploadId,
                                   static_cast<int>(number), &source, &source, counted);
        }
        // Taken inside the attempt, so the turn is back at the latest when the attempt returns and
        // none is held between retries. It must be declared before sending, which keeps a pointer
        // to it.
        SendTurn turn(turns);
        // Take fails only once the client is disabled, so the attempt ends here without a request.
        if (!turn.Held()) return Attempt<UploadPartResult>::Failed(DisabledError(), false);
        GiveTurnWhenSent sending(counted, &turn, range.size);
        return UploadPartAttempt(target.client, target.bucket, target.key, uploadId, static_cast<int>(number),
                                 &source, &source, &sending);
      },
      [&] { observer.NewAttempt(); });
  if (!attempt.ok) {
    *error = attempt.error;
    return false;
  }
  sent->number = number;
  sent->size = range.size;
  sent->eTag = attempt.value.eTag;
  sent->hasCrc64 = true;
  // Taken from the source that fed the request, so a resumed run can tell whether the file still
  // holds the bytes that were sent.
  sent->crc64 = source.Crc64();
  return true;
}

// Takes no turn, unlike SendPart: the whole file goes out in one request, with no other parts to
// share the link with. The caller checks afterwards that the file did not change meanwhile.
Attempt<PutObjectResult> PutRange(const UploadTarget& target, const std::string& contentType,
                                  const SourceRange& range, TransferProgressReporter* reporter) {
  PartProgress observer(reporter);
  ByteObserver* counted = reporter != nullptr ? &observer : nullptr;
  FileRangeSource source(range.file, range.path, range.offset, range.size, target.client.UploadDigest());
  return WithRetries<PutObjectResult>(
      target.client,
      [&] {
        return PutObjectAttempt(target.client, target.bucket, target.key, contentType, &source, &source,
                                counted);
      },
      [&] { observer.NewAttempt(); });
}

bool PartMatchesFile(const SourceRange& range, const UploadCheckpoint::Part& part) {
  FileRangeDigest digest;
  // A range that cannot be read counts as a mismatch, so the part is sent again instead of failing
  // the run. MD5 is computed only for a record that has no CRC-64 to compare.
  if (!DigestNow(range, part.hasCrc64 ? RangeDigests::kCrc64 : RangeDigests::kCrc64AndMd5, &digest))
    return false;
  return part.hasCrc64 ? digest.crc64 == part.crc64 : SameETag(digest.md5Hex, part.eTag);
}

bool ListKeptParts(const UploadTarget& target, const std::string& uploadId, std::vector<ListedPart>* parts,
                   bool* hardFailure, OssError* error) {
  auto listed = ListAllParts(target.client, target.bucket, target.key, uploadId);
  if (listed.ok) {
    *parts = std::move(listed.value);
    return true;
  }
  // An upload that is gone is no hard failure: *error and *hardFailure stay as they were, and the
  // caller starts over. The caller must therefore have set *hardFailure to false beforehand, as
  // Resume does.
  if (listed.error.Code() == "NoSuchUpload") return false;
  *error = listed.error;
  *hardFailure = true;
  return false;
}

// Checks one direction only. With parts 1 and 2 recorded and 1, 2 and 3 listed the answer is true,
// and part 3 is left for adoption; with 1 and 4 recorded it is false and *missing is 4.
bool RecordedPartsAreListed(const std::vector<ListedPart>& listed,
                            const std::vector<UploadCheckpoint::Part>& recorded, uint64_t* missing) {
  std::map<uint64_t, const ListedPart*> byNumber;
  for (const ListedPart& part : listed) byNumber[static_cast<uint64_t>(part.partNumber)] = &part;
  for (const auto& part : recorded) {
    auto found = byNumber.find(part.number);
    if (found == byNumber.end() || !SameETag(found->second->eTag, part.eTag) ||
        found->second->size != part.size) {
      *missing = part.number;
      return false;
    }
  }
  return true;
}

bool AdoptListedPart(const ListedPart& listed, const SourceRange& range, UploadCheckpoint::Part* part) {
  // Comparing sizes first spares reading the file for a part that cannot match.
  if (listed.size != range.size) return false;
  FileRangeDigest digest;
  // The MD5 shows that the stored part equals the local range; the CRC-64 from the same call goes
  // into the record, where completion and later resumes use it.
  if (!DigestNow(range, RangeDigests::kCrc64AndMd5, &digest) || !SameETag(digest.md5Hex, listed.eTag))
    return false;
  part->number = static_cast<uint64_t>(listed.partNumber);
  part->size = range.size;
  part->eTag = StripQuotes(listed.eTag);
  part->hasCrc64 = true;
  part->crc64 = digest.crc64;
  return true;
}

PutObjectOutcome CompleteFromParts(const UploadTarget& target, const std::string& uploadId,
                                   std::vector<UploadCheckpoint::Part>* parts,
                                   const std::function<uint64_t(uint64_t number)>& offsetOf,
                                   orv::platform::ReadableFile& file, const std::string& path,
                                   CompleteFailure* failure) {
  *failure = CompleteFailure::kNone;
  // Workers append records as they finish, perhaps 3, 1, 2. The service wants ascending part
  // numbers, and the checksums below join correctly only in file order. The caller's vector itself
  // is reordered.
  std::sort(parts->begin(), parts->end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  std::vector<CompletedPart> completed;
  completed.reserve(parts->size());
  for (const auto& part : *parts) completed.push_back({static_cast<int>(part.number), part.eTag});
  auto complete = WithRetries<CompleteMultipartUploadResult>(target.client, [&] {
    return CompleteAttempt(target.client, target.bucket, target.key, uploadId, completed);
  });
  if (!complete.ok) {
    *failure = CompleteFailure::kRequest;
    return PutObjectOutcome(complete.error);
  }
  // The parts' checksums are already at hand, so checking the whole object
  // costs one combination per part.
  if (complete.value.hasCrc64) {
    // Joining needs each part's CRC-64 and length but not its bytes, so parts with a recorded
    // checksum are not read again.
    Crc64Joiner whole;
    for (const auto& part : *parts) {
      FileRangeDigest read;
      read.crc64 = part.crc64;
      OssError error;
      // A part recorded without a checksum (older checkpoints) is read from the file.
      if (!part.hasCrc64 && !DigestOfFileRange(file, path, offsetOf(part.number), part.size,
                                               RangeDigests::kCrc64, &read, &error)) {
        *failure = CompleteFailure::kLocalFile;
        return PutObjectOutcome(error);
      }
      whole.Append(read.crc64, part.size);
    }
    if (whole.Value() != complete.value.crc64) {
      *failure = CompleteFailure::kMismatch;
      // The object is not what the file holds: do not leave it behind.
      static_cast<void>(WithRetries<RequestResult>(
          target.client, [&] { return DeleteAttempt(target.client, target.bucket, target.key); }));
      return PutObjectOutcome(OssError(kIntegrityErrorCode,
                                       "The CRC-64 of the completed object does not match the local file.",
                                       complete.value.requestId));
    }
  }
  PutObjectResult result;
  result.eTag = complete.value.eTag;
  result.requestId = complete.value.requestId;
  result.crc64 = complete.value.crc64;
  return PutObjectOutcome(result);
}

// A failed abort is not reported, because the caller already has its own outcome to return. While
// the client is enabled the upload is aborted whatever resumable says; once it is disabled, a
// resumable upload is left for the next run and only one without a checkpoint is still aborted.
void AbortUploadQuietly(const UploadTarget& target, const std::string& uploadId, bool resumable) {
  if (uploadId.empty()) return;
  if (target.client.IsDisabled()) {
    if (!resumable)
      static_cast<void>(AbortAfterStopAttempt(target.client, target.bucket, target.key, uploadId));
    return;
  }
  static_cast<void>(AbortAttempt(target.client, target.bucket, target.key, uploadId));
}

}  // namespace OSS
}  // namespace AlibabaCloud
