#pragma once

// The steps of a multipart upload from a local file that the upload engines
// share (the resumable upload of a finished file, the live upload of a file
// still being written): sending one part from a range of the file, reading a
// recorded part back against the file, keeping a part the service stored
// but no record names, one request for a file smaller than a part,
// completing with the object's CRC-64 checked, and the abort after a
// failure or a stop. Each takes the part's place in the file explicitly, so
// that engines with different part layouts call the same code.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "oss/OssClientImpl.h"
#include "oss/object_calls.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/progress.h"
#include "oss/transfer/send_turns.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

// Where a multipart upload goes.
struct UploadTarget {
  OssClientImpl& client;
  const std::string& bucket;
  const std::string& key;
};

// A range of the open source file; path is for messages only.
struct SourceRange {
  orv::platform::ReadableFile* file;
  const std::string& path;
  uint64_t offset;
  uint64_t size;
};

// The checkpoint at path, parsed (either kind: the caller checks which).
// False when there is none, and when it does not read back: it is then
// removed, with a line saying why, and the transfer starts over.
bool LoadUploadCheckpoint(orv::platform::FileService& files, const std::string& path,
                          UploadCheckpoint* checkpoint);

// Answers to Complete after which the upload cannot be completed any more.
bool UploadIsLost(const OssError& error);

// Sends part `number` of uploadId from range, with retries, checked against
// the answer; *sent is its record (ETag, CRC-64 of the bytes sent). Progress
// goes to reporter (null: not counted, e.g. a part sent again whose bytes
// were counted the first time). With turns, each attempt sends only while
// it holds a turn and gives it back once its body is out, so that another
// part can go out while this one waits for its answer (null: no turns).
bool SendPart(const UploadTarget& target, const std::string& uploadId, uint64_t number,
              const SourceRange& range, TransferProgressReporter* reporter, UploadCheckpoint::Part* sent,
              OssError* error, SendTurns* turns = nullptr);

// The whole range as one PutObject, with retries.
Attempt<PutObjectResult> PutRange(const UploadTarget& target, const std::string& contentType,
                                  const SourceRange& range, TransferProgressReporter* reporter);

// True when the file still holds the bytes a recorded part was sent from:
// its CRC-64, or for a part recorded without one its ETag (the MD5 of its
// bytes). A range that cannot be read whole does not match.
bool PartMatchesFile(const SourceRange& range, const UploadCheckpoint::Part& part);

// The parts the service holds of a checkpoint's upload, all pages with
// retries. False when none can be resumed: the upload is gone (the run
// starts over) or, with *hardFailure and *error set, the listing failed.
bool ListKeptParts(const UploadTarget& target, const std::string& uploadId, std::vector<ListedPart>* parts,
                   bool* hardFailure, OssError* error);

// True when every recorded part is listed with its ETag and size; otherwise
// *missing is the first part number that is not.
bool RecordedPartsAreListed(const std::vector<ListedPart>& listed,
                            const std::vector<UploadCheckpoint::Part>& recorded, uint64_t* missing);

// A part the service stored whose answer never arrived (a stop or a crash
// between the two) is kept when its ETag is the MD5 of the local range;
// *part is then its record, with the range's CRC-64.
bool AdoptListedPart(const ListedPart& listed, const SourceRange& range, UploadCheckpoint::Part* part);

enum class CompleteFailure {
  kNone,
  kRequest,    // Complete failed; the error says why (UploadIsLost tells whether it can be tried again)
  kLocalFile,  // a part without a CRC-64 could not be read back
  kMismatch,   // the object's CRC-64 differs from the parts': the object was deleted
};

// Completes uploadId from parts, which are sorted here by number (in place:
// a copy would be memory that grows with the part count), and, when the
// answer carries the object's CRC-64, checks it against the parts' whatever
// the client's CRC switch says; a part recorded without one is read from
// the file at offsetOf(number).
PutObjectOutcome CompleteFromParts(const UploadTarget& target, const std::string& uploadId,
                                   std::vector<UploadCheckpoint::Part>* parts,
                                   const std::function<uint64_t(uint64_t number)>& offsetOf,
                                   orv::platform::ReadableFile& file, const std::string& path,
                                   CompleteFailure* failure);

// Aborts uploadId, ignoring the answer. A client disabled by a stop makes
// the abort only when no checkpoint can resume the upload (one short try),
// since its parts would otherwise be stored, and paid for, forever.
void AbortUploadQuietly(const UploadTarget& target, const std::string& uploadId, bool resumable);

}  // namespace OSS
}  // namespace AlibabaCloud
