#pragma once

// The checkpoint file of one run: written whole (atomically) when the run
// starts, then one record appended per finished part, so the cost of a part
// does not grow with the number of parts. Workers append concurrently; they
// take turns on a lock of the log's own for the write alone. Records are not
// synced one by one: a record lost to a power cut only means that its part
// is transferred again, and a record torn by it reads as that part not
// finished (see checkpoint.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oss/OssClient.h"
#include "oss/transfer/checkpoint.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

class CheckpointLog {
 public:
  // Replaces path with document (SerializeCheckpoint's text) and opens it for
  // the records that follow. Called before any Append, by one thread; files
  // must outlive the log.
  bool Start(orv::platform::FileService& files, const std::string& path, const std::string& document,
             OssError* error);

  // Thread-safe. Does nothing before a successful Start (a run without a
  // checkpoint folder).
  bool Append(const UploadCheckpoint::Part& part, OssError* error) {
    return AppendLine(SerializePartRecord(key_, part), error);
  }
  bool Append(const DownloadCheckpoint::Part& part, OssError* error) {
    return AppendLine(SerializePartRecord(key_, part), error);
  }

  // Closes the file, e.g. before it is removed.
  void Close();

  // True from a successful Start to Close: the checkpoint on disk is this
  // run's, and a later run can resume from it.
  bool Started() const;

 private:
  bool AppendLine(const std::string& line, OssError* error);

  std::string path_;
  std::string key_;  // RecordKeyOf the document; constant after Start
  mutable std::mutex mutex_;
  std::unique_ptr<orv::platform::WritableFile> file_;  // guarded by mutex_
  uint64_t end_ = 0;                                   // guarded by mutex_: where the next record goes
};

}  // namespace OSS
}  // namespace AlibabaCloud
