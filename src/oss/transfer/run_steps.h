#pragma once

// The skeleton every resumable transfer run follows, as steps the engines
// call in order: the checks before anything is touched, the checkpoint's
// place, the parts still to move and the workers for them, and what a run
// that ends without its object leaves behind. The engines keep what differs
// (how a part moves, how an earlier run is resumed, how the object is
// finished).

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "oss/OssClientImpl.h"
#include "oss/transfer/part_plan.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

// A disabled client, then the object's name.
bool CheckRunCanStart(const OssClientImpl& client, const std::string& bucket, const std::string& key,
                      OssError* error);

bool CheckPartSize(uint64_t partSize, OssError* error);

// The run's checkpoint path under folder, the folder made when missing;
// *path stays empty without a folder (a run nothing can resume).
bool PrepareCheckpointPath(orv::platform::FileService& files, const std::string& folder, const char* kind,
                           const std::string& bucket, const std::string& key, const std::string& localPath,
                           std::string* path, OssError* error);

struct DonePart {
  uint64_t index;
  uint64_t size;
};

// The parts a run still moves, and how many threads move them: as many
// parts move their bodies at once as threadNum asks for, and on a long link
// one worker more waits for an answer meanwhile (see SendTurns).
struct PartsAhead {
  std::vector<uint64_t> missing;  // indexes, in order
  int64_t alreadyDone = 0;        // bytes of the parts done before
  uint32_t atOnce = 0;
  uint32_t workers = 0;
};

PartsAhead PlanPartsAhead(const PartPlan& plan, const std::vector<DonePart>& done, uint32_t threadNum,
                          int64_t roundTripUs);

// The run's log line: "<what> <bucket>/<key>: N parts of M bytes, K <toDo>,
// W workers, S <atOnce>".
struct RunWords {
  const char* what;
  const char* toDo;
  const char* atOnce;
};
void LogPartsAhead(const RunWords& words, const std::string& bucket, const std::string& key,
                   const PartPlan& plan, const PartsAhead& ahead);

// What a run that ends without its object leaves behind, decided here for
// every engine and every way a run ends (a failure, a stop, an exception):
// what a checkpoint of this run names (the multipart upload, the temporary
// file) stays for the next run to resume, as a crash would leave it; what
// no checkpoint names, and what is known bad (gone at the service, changed
// at its source, damaged, nothing in it worth resuming), goes.
enum class Leftover { kKeep, kDrop };
Leftover LeftoverOf(bool checkpointed, bool knownBad);

// Runs run.Run(); an exception out of it has run.AfterException() (which
// never throws) tidy up first.
template <typename Run>
auto RunThenTidy(Run& run) -> decltype(run.Run()) {
  try {
    return run.Run();
  } catch (...) {
    run.AfterException();
    throw;
  }
}

}  // namespace OSS
}  // namespace AlibabaCloud
