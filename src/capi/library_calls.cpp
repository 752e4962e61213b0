// Library-wide functions of the C interface.

#include "capi/call_guard.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "orvmediaupload/orvmediaupload_c.h"

// Two steps are needed because # does not expand its operand: the outer macro expands
// ORV_VERSION_MAJOR to its number first, and the inner one then quotes that number instead of the
// macro's name.
#define ORV_STRINGIFY_INNER(x) #x
#define ORV_STRINGIFY(x) ORV_STRINGIFY_INNER(x)

extern "C" {

ORV_API const char* ORV_CALL orv_version(void) {
  return ORV_STRINGIFY(ORV_VERSION_MAJOR) "." ORV_STRINGIFY(ORV_VERSION_MINOR) "." ORV_STRINGIFY(
      ORV_VERSION_PATCH);
}

ORV_API uint32_t ORV_CALL orv_version_number(void) {
  // Packs one byte each for minor and patch, so versions compare as plain integers: 1.2.3 gives
  // 0x010203, or 66051. Minor and patch must stay below 256, or they would spill into the field
  // above.
  return (ORV_VERSION_MAJOR << 16) | (ORV_VERSION_MINOR << 8) | ORV_VERSION_PATCH;
}

// Each return is a string literal, so the pointer stays valid for as long as the library is loaded
// and the caller must not free it.
ORV_API const char* ORV_CALL orv_result_text(int32_t result) {
  switch (result) {
    case ORV_OK:
      return "success";
    case ORV_INVALID_CONFIG:
      return "invalid configuration, or the tool failed";
    case ORV_FAILED:
      return "the transfer failed";
    case ORV_CREDENTIALS_REJECTED:
      return "the service rejected the credentials";
    case ORV_STOPPED:
      return "stopped";
    case ORV_INVALID_ARGUMENT:
      return "invalid argument";
    case ORV_OUT_OF_MEMORY:
      return "out of memory";
    case ORV_BUSY:
      return "a start runs on this task";
    case ORV_BUFFER_TOO_SMALL:
      return "buffer too small";
    case ORV_INTERNAL_ERROR:
      return "internal error";
    default:
      return "unknown result code";
  }
}

ORV_API int32_t ORV_CALL orv_library_start(void) {
  return orv::capi::GuardedCall([] {
    StartOssSDK();
    return ORV_OK;
  });
}

ORV_API int32_t ORV_CALL orv_library_stop(void) {
  return orv::capi::GuardedCall([] {
    StopOssSDK();
    return ORV_OK;
  });
}

}  // extern "C"
