#pragma once

#include <cstdint>
#include <string>

#include "orvmediaupload/OrvUploadConfig.h"
#include "orvmediaupload/orvmediaupload_c.h"

namespace orv {
namespace capi {

// The size of the first published orv_config; later versions only append,
// so any host record at least this big holds every field of 1.0.
inline constexpr uint32_t kConfigSizeV1 = ORV_CONFIG_SIZE_V1;

// The host's record as the task's configuration, null strings as empty.
// ORV_INVALID_ARGUMENT for a null record or a struct_size below kConfigSizeV1.
// May throw std::bad_alloc.
int32_t ToTaskConfig(const orv_config* config, OrvUploadConfig* out);

// The record's ca_file, empty when it is null or lies past struct_size (a
// host of an older header). Call after ToTaskConfig accepted the record.
std::string CaFileOf(const orv_config* config);

orv_progress ToCProgress(const OrvUploadPrgInfo& info);

// The handler the task calls; an empty one when callback is null.
// May throw std::bad_alloc.
OrvMediaUploadProgress ToTaskHandler(orv_progress_fn callback, void* user);

// Writes text and its NUL into buffer when it fits, else an empty string
// (when size > 0) and ORV_BUFFER_TOO_SMALL; *needed, when not null, gets the
// size it takes either way. ORV_INVALID_ARGUMENT for a null buffer with a size.
int32_t CopyText(const std::string& text, char* buffer, uint32_t size, uint32_t* needed);

}  // namespace capi
}  // namespace orv
