#pragma once

#include <cstdint>
#include <string>

namespace orvcp {

struct ResumePoint {
  bool found = false;
  uint64_t partsDone = 0;
  uint64_t parts = 0;
};

// What the checkpoint a transfer is about to resume from holds, read with
// the client layer's own checkpoint code and the same fitness tests it
// starts with (same file, same part size; for a download, its temporary
// file still there). The transfer itself then checks each part against the
// service or the disk, and sends again what no longer holds.
ResumePoint FindUploadResumePoint(const std::string& checkpointDir, const std::string& bucket,
                                  const std::string& key, const std::string& filePath, uint64_t partSize);
ResumePoint FindDownloadResumePoint(const std::string& checkpointDir, const std::string& bucket,
                                    const std::string& key, const std::string& targetPath);

}  // namespace orvcp
