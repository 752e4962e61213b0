#pragma once

// Test seams of the client layer's global start: libcurl's global calls
// (the log's level and stream are set through log.h).

#include <curl/curl.h>


// Internal seams of the layer's global start, for tests of the start rules.

namespace AlibabaCloud {
namespace OSS {

// The HTTP library's process-wide start and cleanup. Defaults are
// curl_global_init / curl_global_cleanup; passing null restores them.
struct HttpGlobalHooks {
  CURLcode (*init)(long flags);
  void (*cleanup)();
};
void SetHttpGlobalHooksForTesting(const HttpGlobalHooks* hooks);

}  // namespace OSS
}  // namespace AlibabaCloud
