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

// MD5 (and CRC-64) of the whole range as read now; false when it cannot be
// read whole.
bool DigestRange(const SourceRange& range, std::string* md5, uint64_t* crc64) {
  FileRangeSource source(range.file, range.path, range.offset, range.size, BodyDigest::kCrc64AndMd5);
  char buffer[65536];
  std::string readError;
  uint64_t done = 0;
  while (done < range.size) {
    int64_t got = source.Read(buffer, sizeof buffer, &readError);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  if (done != range.size || !source.Md5Hex(md5, &readError)) return false;
  *crc64 = source.Crc64();
  return true;
}

}  // namespace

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

bool UploadIsLost(const OssError& error) {
  const std::string& code = error.Code();
  return code == "NoSuchUpload" || code == "InvalidPart" || code == "InvalidPartOrder" ||
         code == "EntityTooSmall";
}

bool SendPart(const UploadTarget& target, const std::string& uploadId, uint64_t number,
              const SourceRange& range, TransferProgressReporter* reporter, UploadCheckpoint::Part* sent,
              OssError* error, SendTurns* turns) {
  FileRangeSource source(range.file, range.path, range.offset, range.size, target.client.UploadDigest());
  PartProgress observer(reporter);
  ByteObserver* counted = reporter != nullptr ? &observer : nullptr;
  auto attempt = WithRetries<UploadPartResult>(
      target.client,
      [&] {
        if (turns == nullptr) {
          return UploadPartAttempt(target.client, target.bucket, target.key, uploadId,
                                   static_cast<int>(number), &source, &source, counted);
        }
        SendTurn turn(turns);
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
  sent->crc64 = source.Crc64();
  return true;
}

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
  if (part.hasCrc64) {
    uint64_t crc = 0;
    OssError ignored;
    return Crc64OfFileRange(*range.file, range.path, range.offset, range.size, &crc, &ignored) &&
           crc == part.crc64;
  }
  std::string md5;
  uint64_t crc = 0;
  return DigestRange(range, &md5, &crc) && SameETag(md5, part.eTag);
}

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
  if (listed.size != range.size) return false;
  std::string md5;
  uint64_t crc = 0;
  if (!DigestRange(range, &md5, &crc) || !SameETag(md5, listed.eTag)) return false;
  part->number = static_cast<uint64_t>(listed.partNumber);
  part->size = range.size;
  part->eTag = StripQuotes(listed.eTag);
  part->hasCrc64 = true;
  part->crc64 = crc;
  return true;
}

PutObjectOutcome CompleteFromParts(const UploadTarget& target, const std::string& uploadId,
                                   std::vector<UploadCheckpoint::Part>* parts,
                                   const std::function<uint64_t(uint64_t number)>& offsetOf,
                                   orv::platform::ReadableFile& file, const std::string& path,
                                   CompleteFailure* failure) {
  *failure = CompleteFailure::kNone;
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
    Crc64Joiner whole;
    for (const auto& part : *parts) {
      uint64_t crc = part.crc64;
      OssError error;
      // A part recorded without a checksum (older checkpoints) is read from the file.
      if (!part.hasCrc64 && !Crc64OfFileRange(file, path, offsetOf(part.number), part.size, &crc, &error)) {
        *failure = CompleteFailure::kLocalFile;
        return PutObjectOutcome(error);
      }
      whole.Append(crc, part.size);
    }
    if (whole.Value() != complete.value.crc64) {
      *failure = CompleteFailure::kMismatch;
      // The object is not what the file holds: do not leave it behind.
      WithRetries<RequestResult>(target.client,
                                 [&] { return DeleteAttempt(target.client, target.bucket, target.key); });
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

void AbortUploadQuietly(const UploadTarget& target, const std::string& uploadId, bool resumable) {
  if (uploadId.empty()) return;
  if (target.client.IsDisabled()) {
    if (!resumable) AbortAfterStopAttempt(target.client, target.bucket, target.key, uploadId);
    return;
  }
  AbortAttempt(target.client, target.bucket, target.key, uploadId);
}

}  // namespace OSS
}  // namespace AlibabaCloud
