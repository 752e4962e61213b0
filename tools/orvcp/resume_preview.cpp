/*
 * Tells how many parts of an earlier upload or download are already done, going by its saved
 * checkpoint. Both functions derive the checkpoint's path from direction, bucket, key and absolute
 * local path, parse the file, check that it still matches what is on disk, and count the parts. A
 * check that fails returns the ResumePoint as it was constructed, and the reason text is dropped,
 * so callers learn only that nothing was found.
 */
#include "resume_preview.h"

#include <set>

#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "oss/transfer/part_plan.h"
#include "platform/file_identity.h"
#include "platform/file_service.h"

namespace orvcp {
namespace oss = AlibabaCloud::OSS;
using orv::platform::FileIdentity;
using orv::platform::FileService;

namespace {

// Rounds up, so a short last part counts: size 10 with parts of 4 gives 13 / 4 = 3. A part size of
// zero gives 0 instead of a division by zero.
uint64_t PartCount(uint64_t size, uint64_t partSize) {
  return partSize == 0 ? 0 : (size + partSize - 1) / partSize;
}

}  // namespace

ResumePoint FindUploadResumePoint(const std::string& checkpointDir, const std::string& bucket,
                                  const std::string& key, const std::string& filePath, uint64_t partSize) {
  ResumePoint point;
  FileService& files = FileService::Default();
  FileIdentity identity;
  if (!files.QueryIdentity(filePath, true, &identity).ok() || !identity.isRegularFile) return point;
  oss::PartPlan plan;
  std::string why;
  // A file smaller than one part goes in one request: nothing to resume.
  if (identity.size < partSize || !oss::PlanParts(identity.size, partSize, true, &plan, &why)) return point;
  const std::string path =
      oss::CheckpointPathFor(checkpointDir, "upload", bucket, key, files.AbsolutePath(filePath));
  std::string text;
  oss::UploadCheckpoint checkpoint;
  if (!oss::ReadWholeFile(files, path, &text) || !oss::ParseCheckpoint(text, &checkpoint, &why)) return point;
  // Recorded parts are of use only if the file is unchanged and cut at the same boundaries; the
  // size compared is the plan's, not the argument.
  if (!checkpoint.file.SameFileAndContent(identity) || checkpoint.partSize != plan.partSize) return point;
  // A set, so a part listed twice counts once: 1, 2, 2 gives 2 done.
  std::set<uint64_t> done;
  for (const auto& part : checkpoint.parts) done.insert(part.number);
  point.found = true;
  point.parts = plan.partCount;
  point.partsDone = done.size();
  return point;
}

// Takes no part size: that and the object size come from the checkpoint itself.
ResumePoint FindDownloadResumePoint(const std::string& checkpointDir, const std::string& bucket,
                                    const std::string& key, const std::string& targetPath) {
  ResumePoint point;
  FileService& files = FileService::Default();
  const std::string path =
      oss::CheckpointPathFor(checkpointDir, "download", bucket, key, files.AbsolutePath(targetPath));
  std::string text, why;
  oss::DownloadCheckpoint checkpoint;
  if (!oss::ReadWholeFile(files, path, &text) || !oss::ParseCheckpoint(text, &checkpoint, &why)) return point;
  FileIdentity temporary;
  // The recorded parts describe bytes in one particular temporary file. Another file under the
  // same name has a different identity, so its contents cannot be counted as done.
  if (!files.QueryIdentity(oss::DownloadTempPath(targetPath), false, &temporary).ok() ||
      temporary.fileId != checkpoint.tempFileId || temporary.deviceId != checkpoint.tempDeviceId)
    return point;
  std::set<uint64_t> done;
  for (const auto& part : checkpoint.parts) done.insert(part.index);
  point.found = true;
  point.parts = PartCount(checkpoint.objectSize, checkpoint.partSize);
  point.partsDone = done.size();
  return point;
}

}  // namespace orvcp
