/*
 * Translates between the records of the C interface and the types the C++ tasks use, in both
 * directions. On the way in, a host's configuration is copied into strings of its own and a
 * callback with its user pointer becomes a task handler. On the way out, progress reports become C
 * records and texts are copied into the host's buffer. No state is kept between calls.
 */
#include "capi/conversions.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace orv {
namespace capi {
namespace {

std::string TextOrEmpty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

}  // namespace

int32_t ToTaskConfig(const orv_config* config, OrvUploadConfig* out) {
  if (config == nullptr || config->struct_size < kConfigSizeV1) return ORV_INVALID_ARGUMENT;
  // Filled as a local and moved out at the end, so a std::bad_alloc from one of the copies leaves
  // *out as it was.
  OrvUploadConfig job;
  job.accessKeyId = TextOrEmpty(config->access_key_id);
  job.accessKeySecret = TextOrEmpty(config->access_key_secret);
  job.securityToken = TextOrEmpty(config->security_token);
  job.endpoint = TextOrEmpty(config->endpoint);
  job.bucket = TextOrEmpty(config->bucket);
  job.objectKey = TextOrEmpty(config->object_key);
  job.filePath = TextOrEmpty(config->file_path);
  job.checkpointDir = TextOrEmpty(config->checkpoint_dir);
  job.downloadFilePath = TextOrEmpty(config->download_file_path);
  job.stsRegion = TextOrEmpty(config->sts_region);
  job.limitSpeed = config->limit_speed_kib;
  job.threadNum = config->thread_num;
  job.partSize = config->part_size;
  *out = std::move(job);
  return ORV_OK;
}

std::string CaFileOf(const orv_config* config) {
  // The field counts only when it lies wholly inside struct_size. If ca_file began at byte 112 and
  // took 8, a record of 120 bytes would have it, while one of 112 reads as empty without touching
  // memory past its end.
  const size_t end = offsetof(orv_config, ca_file) + sizeof config->ca_file;
  return config->struct_size >= end ? TextOrEmpty(config->ca_file) : std::string();
}

orv_progress ToCProgress(const OrvUploadPrgInfo& info) {
  orv_progress progress;
  std::memset(&progress, 0, sizeof progress);
  progress.struct_size = sizeof progress;
  // The task's fraction is a float; a NaN or an overshoot must not reach the
  // host as a nonsense integer.
  const double fraction = info.progress;
  // A NaN fails both comparisons and, like a negative fraction, keeps the 0 from memset; 1.2
  // becomes 1000000 and 0.25 becomes 250000.
  if (fraction >= 1.0) {
    progress.progress_ppm = 1000000;
  } else if (fraction > 0.0) {
    progress.progress_ppm = static_cast<uint32_t>(std::lround(fraction * 1000000.0));
  }
  progress.transferred_bytes = info.transferredSize;
  progress.total_bytes = info.totalSize;
  progress.remaining_seconds = info.remainingTime;
  progress.speed_bytes_per_second = info.speed;
  return progress;
}

OrvMediaUploadProgress ToTaskHandler(orv_progress_fn callback, void* user) {
  OrvMediaUploadProgress handler;
  handler.userData = user;
  if (callback != nullptr) {
    // The C record lives on this call's stack, so the host's callback has to copy whatever it
    // wants to keep after returning.
    handler.handler = [callback](const OrvUploadPrgInfo& info, void* context) {
      const orv_progress progress = ToCProgress(info);
      callback(&progress, context);
    };
  }
  return handler;
}

int32_t CopyText(const std::string& text, char* buffer, uint32_t size, uint32_t* needed) {
  if (buffer == nullptr && size > 0) return ORV_INVALID_ARGUMENT;
  // A text that cannot be counted in 32 bits cannot be handed out whole.
  const uint64_t required = static_cast<uint64_t>(text.size()) + 1;
  if (required > std::numeric_limits<uint32_t>::max()) return ORV_INTERNAL_ERROR;
  if (needed != nullptr) *needed = static_cast<uint32_t>(required);
  // required is at least 1, so a measuring call with a null buffer and size 0 ends here even for
  // an empty text, and memcpy never sees that null. For "abc" required is 4: size 3 yields an
  // empty string, size 4 the whole text.
  if (required > size) {
    if (size > 0) buffer[0] = '\0';
    return ORV_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), static_cast<size_t>(required));
  return ORV_OK;
}

}  // namespace capi
}  // namespace orv
