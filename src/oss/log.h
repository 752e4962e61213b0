#pragma once

// The client layer's own log lines on standard error.
//
// The client layer's own log on standard error, at the level that
// OSS_SDK_LOG_LEVEL selects when the layer starts. Never pass a secret, a
// token, an Authorization header or a signed URL to it.

namespace AlibabaCloud {
namespace OSS {

enum class LogLevel { Off = 0, Fatal, Error, Warn, Info, Debug, Trace, All };

LogLevel CurrentLogLevel();
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace OSS
}  // namespace AlibabaCloud
