/*
 * Hands debug text to the sink when one is set, else to the debugger through OutputDebugStringA;
 * null text is dropped before either, so a sink never sees null.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/debug_output.h"

namespace orv {
namespace platform {
namespace {

DebugOutputSink g_sink = nullptr;
void* g_sink_context = nullptr;

}  // namespace

void WriteDebugOutput(const char* text) {
  if (text == nullptr) return;
  if (g_sink != nullptr) {
    g_sink(text, g_sink_context);
    return;
  }
  OutputDebugStringA(text);
}

void SetDebugOutputSinkForTesting(DebugOutputSink sink, void* context) {
  g_sink_context = context;
  g_sink = sink;
}

}  // namespace platform
}  // namespace orv
