/*
 * Shared steps with no state between calls, which an upload run takes in order. The checks and the
 * checkpoint path come first and report a failure as false with *error set. The done and missing
 * parts are then sorted out and logged before the workers start, and a run that ends without its
 * object asks what to leave behind.
 */
#include "oss/transfer/run_steps.h"

#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/object_calls.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/local_file.h"
#include "oss/transfer/send_turns.h"

namespace AlibabaCloud {
namespace OSS {

bool CheckRunCanStart(const OssClientImpl& client, const std::string& bucket, const std::string& key,
                      OssError* error) {
  if (client.IsDisabled()) {
    *error = DisabledError();
    return false;
  }
  return CheckObjectName(bucket, key, error);
}

// With 0, no file would count as smaller than one part, so UploadRun would skip its single put and
// plan parts of no bytes.
bool CheckPartSize(uint64_t partSize, OssError* error) {
  if (partSize != 0) return true;
  *error = OssError(kInvalidArgumentCode, "part size 0 is not allowed");
  return false;
}

bool PrepareCheckpointPath(orv::platform::FileService& files, const std::string& folder, const char* kind,
                           const std::string& bucket, const std::string& key, const std::string& localPath,
                           std::string* path, OssError* error) {
  if (folder.empty()) return true;
  if (!EnsureDirectory(files, folder, error)) return false;
  *path = CheckpointPathFor(folder, kind, bucket, key, localPath);
  return true;
}

PartsAhead PlanPartsAhead(const PartPlan& plan, const std::vector<DonePart>& done, uint32_t threadNum,
                          int64_t roundTripUs) {
  PartsAhead ahead;
  std::vector<bool> isDone(plan.partCount, false);
  for (const DonePart& part : done) {
    if (part.index < plan.partCount) isDone[part.index] = true;
    ahead.alreadyDone += static_cast<int64_t>(part.size);
  }
  // Walking the indexes upwards keeps missing in order, whatever order the done parts finished in.
  for (uint64_t index = 0; index < plan.partCount; ++index) {
    if (!isDone[index]) ahead.missing.push_back(index);
  }
  ahead.atOnce = WorkerCount(threadNum, ahead.missing.size());
  // With 7 parts missing and 4 at once, a 10000 us round trip gives 5 workers and a 9999 us one
  // gives 4.
  ahead.workers = WorkersFor(ahead.atOnce, ahead.missing.size(), roundTripUs);
  return ahead;
}

void LogPartsAhead(const RunWords& words, const std::string& bucket, const std::string& key,
                   const PartPlan& plan, const PartsAhead& ahead) {
  if (!LogEnabled(LogLevel::Info)) return;
  LogLine(LogLevel::Info, "%s %s/%s: %llu parts of %llu bytes, %llu %s, %u workers, %u %s", words.what,
          bucket.c_str(), key.c_str(), static_cast<unsigned long long>(plan.partCount),
          static_cast<unsigned long long>(plan.partSize),
          static_cast<unsigned long long>(ahead.missing.size()), words.toDo, ahead.workers, ahead.atOnce,
          words.atOnce);
}

// Without a checkpoint no later run could find the upload, so even a passing network failure drops
// it.
Leftover LeftoverOf(bool checkpointed, bool knownBad) {
  return checkpointed && !knownBad ? Leftover::kKeep : Leftover::kDrop;
}

}  // namespace OSS
}  // namespace AlibabaCloud
