#pragma once

// The debugger's output channel (OutputDebugStringA on Windows). POSIX has no
// such channel: there a text goes nowhere unless the environment variable
// ORV_DEBUG_OUTPUT names a file, to which each text is appended as it is
// given, without a separator. The variable is read at the first write, never
// at load.

namespace orv {
namespace platform {

void WriteDebugOutput(const char* text);

// Tests observe the channel through a sink that replaces it; null restores
// the platform's own. Not synchronised with concurrent writes.
using DebugOutputSink = void (*)(const char* text, void* context);
void SetDebugOutputSinkForTesting(DebugOutputSink sink, void* context);

}  // namespace platform
}  // namespace orv
