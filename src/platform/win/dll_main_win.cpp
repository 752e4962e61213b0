// The DLL's entry point. Loading and thread starts run no code of the
// library: every global it keeps is constant-initialised. A thread's end
// runs the thread-exit hook (platform/thread_exit.h), and an unload by
// FreeLibrary gives back what the static C++ runtime keeps for the life of
// the module.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "platform/thread_exit.h"

// libstdc++'s release of its emergency exception pool, allocated when the
// module starts and otherwise never freed: about 70 KB lost at every unload.
namespace __gnu_cxx {
void __freeres() noexcept;
}  // namespace __gnu_cxx

namespace orv {
namespace platform {
namespace {

std::atomic<void (*)()> g_threadExitHook{nullptr};

}  // namespace

void SetThreadExitHook(void (*hook)()) { g_threadExitHook.store(hook); }

}  // namespace platform
}  // namespace orv

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH) {
    if (void (*hook)() = orv::platform::g_threadExitHook.load()) hook();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // FreeLibrary, so no code of the module runs any more. At process exit
    // (reserved set) other threads may have been cut off anywhere: nothing
    // is released then.
    __gnu_cxx::__freeres();
  }
  return TRUE;
}
