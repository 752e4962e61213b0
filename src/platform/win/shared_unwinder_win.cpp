// Exceptions across the DLL's border on 32-bit Windows, where mingw unwinds
// with DWARF tables that each copy of libgcc keeps in a registry of its own.
// The DLL carries a static libgcc so that it needs no runtime DLL; but when
// the host process has loaded the shared libgcc_s_dw2-1.dll (every mingw C++
// program built with the default shared runtime, or with -shared-libgcc), the
// C runtime's start-up code registers the DLL's tables there instead. An
// exception thrown inside the DLL would then find none of its own frames,
// nor the host's catch, and end the process in terminate.
//
// The link (cmake/Library.cmake) routes the unwinder calls of the DLL's code
// and of its static C++ runtime through the functions below, which use the
// unwinder that holds the DLL's tables: the shared one in such a host, where
// the host's frames are registered too, so its catch is reached; the static
// one otherwise.
#if ORV_DWARF2_UNWINDER

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>

extern "C" {

struct _Unwind_Context;
struct _Unwind_Exception;
typedef int _Unwind_Reason_Code;

// libgcc's lookup of the tables that cover an address, in the static copy.
struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

// Every unwinder function libstdc++, libgcc and GCC's own code call.
#define ORV_UNWINDER_CALLS(X)                                                               \
  X(_Unwind_RaiseException, _Unwind_Reason_Code, (_Unwind_Exception * e), (e))               \
  X(_Unwind_Resume, void, (_Unwind_Exception * e), (e))                                      \
  X(_Unwind_Resume_or_Rethrow, _Unwind_Reason_Code, (_Unwind_Exception * e), (e))            \
  X(_Unwind_DeleteException, void, (_Unwind_Exception * e), (e))                             \
  X(_Unwind_GetLanguageSpecificData, void*, (_Unwind_Context * c), (c))                      \
  X(_Unwind_GetRegionStart, uintptr_t, (_Unwind_Context * c), (c))                           \
  X(_Unwind_GetIPInfo, uintptr_t, (_Unwind_Context * c, int* beforeInsn), (c, beforeInsn))   \
  X(_Unwind_GetIP, uintptr_t, (_Unwind_Context * c), (c))                                    \
  X(_Unwind_GetCFA, uintptr_t, (_Unwind_Context * c), (c))                                   \
  X(_Unwind_GetDataRelBase, uintptr_t, (_Unwind_Context * c), (c))                           \
  X(_Unwind_GetTextRelBase, uintptr_t, (_Unwind_Context * c), (c))                           \
  X(_Unwind_SetGR, void, (_Unwind_Context * c, int index, uintptr_t value), (c, index, value)) \
  X(_Unwind_SetIP, void, (_Unwind_Context * c, uintptr_t value), (c, value))

#define ORV_DECLARE_STATIC(name, result, parameters, arguments) result __real_##name parameters;
ORV_UNWINDER_CALLS(ORV_DECLARE_STATIC)
#undef ORV_DECLARE_STATIC

}  // extern "C"

namespace {

struct Unwinder {
#define ORV_MEMBER(name, result, parameters, arguments) result(*name) parameters;
  ORV_UNWINDER_CALLS(ORV_MEMBER)
#undef ORV_MEMBER
};

constexpr Unwinder kStaticUnwinder = {
#define ORV_STATIC(name, result, parameters, arguments) &__real_##name,
    ORV_UNWINDER_CALLS(ORV_STATIC)
#undef ORV_STATIC
};

// Constant-initialised; filled at most once, before g_active points at it.
Unwinder g_sharedUnwinder = {};
std::atomic<const Unwinder*> g_active{nullptr};

const Unwinder* FindActive() {
  dwarf_eh_bases bases;
  if (_Unwind_Find_FDE(reinterpret_cast<void*>(&FindActive), &bases) != nullptr) return &kStaticUnwinder;
  // The start-up code took the shared libgcc, which it keeps loaded while
  // this DLL is.
  HMODULE shared = GetModuleHandleW(L"libgcc_s_dw2-1.dll");
  if (shared == nullptr) return &kStaticUnwinder;
  Unwinder found = {};
#define ORV_LOOKUP(name, result, parameters, arguments)                                     \
  found.name = reinterpret_cast<result(*) parameters>(                                      \
      reinterpret_cast<void*>(GetProcAddress(shared, #name)));                              \
  if (found.name == nullptr) return &kStaticUnwinder;
  ORV_UNWINDER_CALLS(ORV_LOOKUP)
#undef ORV_LOOKUP
  g_sharedUnwinder = found;
  return &g_sharedUnwinder;
}

// Threads that race here compute the same answer; the first store wins and
// the shared table is written before any thread can read it.
const Unwinder& Active() {
  const Unwinder* active = g_active.load(std::memory_order_acquire);
  if (active != nullptr) return *active;
  static std::atomic_flag filling = ATOMIC_FLAG_INIT;
  while (filling.test_and_set(std::memory_order_acquire)) {
  }
  active = g_active.load(std::memory_order_relaxed);
  if (active == nullptr) {
    active = FindActive();
    g_active.store(active, std::memory_order_release);
  }
  filling.clear(std::memory_order_release);
  return *active;
}

}  // namespace

extern "C" {
#define ORV_ROUTE(name, result, parameters, arguments) \
  result __wrap_##name parameters { return Active().name arguments; }
ORV_UNWINDER_CALLS(ORV_ROUTE)
#undef ORV_ROUTE
}  // extern "C"

#endif  // ORV_DWARF2_UNWINDER
