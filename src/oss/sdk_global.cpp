// The client layer's global start and shutdown: libcurl's process-wide state and the log level.

#include "oss/sdk_global.h"

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>

#include "oss/OssClient.h"
#include "oss/log.h"
#include "platform/thread_exit.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

constexpr HttpGlobalHooks kCurlHooks = {&curl_global_init, &curl_global_cleanup};

// Start and shutdown are single-threaded by contract; the flag is atomic only
// so that IsSdkInitialized may be asked from a transfer thread.
std::atomic<bool> g_started{false};
HttpGlobalHooks g_hooks = kCurlHooks;

// A static OpenSSL on Windows releases a thread's state only when told to.
void ReleaseOpenSslThreadState() { OPENSSL_thread_stop(); }

}  // namespace

void SetHttpGlobalHooksForTesting(const HttpGlobalHooks* hooks) { g_hooks = hooks ? *hooks : kCurlHooks; }

void InitializeSdk() {
  if (g_started.load()) return;
  orv::platform::SetThreadExitHook(&ReleaseOpenSslThreadState);
  SetLogLevel(ParseLogLevel(std::getenv("OSS_SDK_LOG_LEVEL")));
  CURLcode rc = g_hooks.init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    // Left unstarted so that the next start tries again; requests made
    // meanwhile fail in the transport with the library's own error.
    LogLine(LogLevel::Fatal, "HTTP library global start failed: %s", curl_easy_strerror(rc));
    SetLogLevel(LogLevel::Off);
    return;
  }
  g_started.store(true);
}

void ShutdownSdk() {
  if (!g_started.load()) return;
  g_hooks.cleanup();
  SetLogLevel(LogLevel::Off);
  g_started.store(false);
}

bool IsSdkInitialized() { return g_started.load(); }

}  // namespace OSS
}  // namespace AlibabaCloud
