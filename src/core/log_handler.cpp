// The library's log handler, and the handler state that libobs's logging
// calls use in any process that loads this library.
//
// libobs brings a default handler of its own that prints from the moment it
// is loaded, and its base_set_log_handler falls back to that one when given
// null. Hosts must instead see def_log_handler both before they register
// anything and after registering a null handler. This library therefore
// defines blog, blogva, base_set_log_handler and base_get_log_handler
// itself, with libobs's signatures. Hosts link it ahead of libobs (the
// pkg-config file and the CMake package put it first), so the dynamic
// linker binds every call to these names to ours, including the calls
// libobs makes from inside itself, which go through its PLT. On Windows
// there is no interposition to arrange: libobs's util code is linked into the
// DLL, its base.c keeps its own four functions under other names, and every
// call lands here. The state is constant-initialised on every system:
// loading the library runs no code here. (std::mutex is not: on mingw its
// initial value is a cast that needs a constructor at load.)

#include <util/base.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "platform/debug_output.h"

namespace {

constexpr size_t kLineBuffer = 4096;

// Held only to copy or replace two pointers, so waiting by yielding costs
// nothing noticeable.
class StateLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

struct HandlerState {
  StateLock lock;
  log_handler_t handler = nullptr;  // null: def_log_handler
  void* param = nullptr;
};

HandlerState g_state;

class StateGuard {
 public:
  StateGuard() { g_state.lock.lock(); }
  ~StateGuard() { g_state.lock.unlock(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
};

// Copies the pair under the lock so that a line never goes to one
// registration's handler with another registration's parameter; the handler
// runs outside the lock so that it may log or re-register itself.
void Dispatch(int level, const char* format, va_list args) {
  log_handler_t handler;
  void* param;
  {
    StateGuard guard;
    handler = g_state.handler;
    param = g_state.param;
  }
  if (handler == nullptr) handler = &def_log_handler;
  handler(level, format, args, param);
}

}  // namespace

void def_log_handler(int level, const char* format, va_list args, void* param) {
  if (param == nullptr || format == nullptr) return;
  FILE* stream;
  const char* form;
  switch (level) {
    case 100: stream = stderr, form = "error: %s\n"; break;
    case 200: stream = stdout, form = "warning: %s\n"; break;
    case 300: stream = stdout, form = "info: %s\n"; break;
    case 400: stream = stderr, form = "error: %s\n"; break;
    case 500: stream = stdout, form = "info: %s\n"; break;
    case 600: stream = stdout, form = "info: %s\n"; break;
    default: return;
  }
  char line[kLineBuffer];
  if (std::vsnprintf(line, sizeof(line), format, args) < 0) line[0] = 0;
  std::fprintf(stream, form, line);
  std::fflush(stream);
  if (level == 600) orv::platform::WriteDebugOutput(line);
}

extern "C" {

void base_set_log_handler(log_handler_t handler, void* param) {
  StateGuard guard;
  g_state.handler = handler;
  g_state.param = param;
}

void base_get_log_handler(log_handler_t* handler, void** param) {
  StateGuard guard;
  if (handler != nullptr) *handler = g_state.handler != nullptr ? g_state.handler : &def_log_handler;
  if (param != nullptr) *param = g_state.param;
}

void blogva(int log_level, const char* format, va_list args) { Dispatch(log_level, format, args); }

void blog(int log_level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Dispatch(log_level, format, args);
  va_end(args);
}

}  // extern "C"
