#pragma once

// The client layer's own log lines on standard error.
//
// The client layer's own log on standard error, at the level that
// OSS_SDK_LOG_LEVEL selects when the layer starts. Never pass a secret, a
// token, an Authorization header or a signed URL to it.

#include <cstdio>

namespace AlibabaCloud {
namespace OSS {

enum class LogLevel { Off = 0, Fatal, Error, Warn, Info, Debug, Trace, All };

LogLevel CurrentLogLevel();
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "off" "fatal" "error" "warn" "info" "debug" "trace" "all", exactly; null,
// empty or anything else is Off.
LogLevel ParseLogLevel(const char* name);

// Sets the level LogEnabled and LogLine consult; InitializeSdk sets it from
// OSS_SDK_LOG_LEVEL and ShutdownSdk turns it off.
void SetLogLevel(LogLevel level);

// Where LogLine writes; null restores standard error.
void SetLogStreamForTesting(FILE* stream);

}  // namespace OSS
}  // namespace AlibabaCloud
