#pragma once

// Test seams of the client layer's global start: the log level and stream, libcurl's global calls.

#include <curl/curl.h>

#include "oss/log.h"

// Internal seams of the layer's global start, for tests of the start rules.

namespace AlibabaCloud {
namespace OSS {

// "off" "fatal" "error" "warn" "info" "debug" "trace" "all", exactly; null,
// empty or anything else is Off.
LogLevel ParseLogLevel(const char* name);

// Sets the level LogEnabled and LogLine consult; InitializeSdk sets it from
// OSS_SDK_LOG_LEVEL and ShutdownSdk turns it off.
void SetLogLevel(LogLevel level);

// The HTTP library's process-wide start and cleanup. Defaults are
// curl_global_init / curl_global_cleanup; passing null restores them.
struct HttpGlobalHooks {
  CURLcode (*init)(long flags);
  void (*cleanup)();
};
void SetHttpGlobalHooksForTesting(const HttpGlobalHooks* hooks);

// Where LogLine writes; null restores standard error.
void SetLogStreamForTesting(FILE* stream);

}  // namespace OSS
}  // namespace AlibabaCloud
