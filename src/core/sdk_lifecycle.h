#pragma once

#include <pthread.h>

#include <cstddef>

// The services StartOssSDK and StopOssSDK call, behind one replaceable table
// so that tests can check the order of the steps and the allocation-failure
// path. The defaults are OpenSSL's static-locking interface (which OpenSSL 3
// keeps only as macros that do nothing, since it locks for itself), malloc,
// free and the client layer's global start and shutdown.

namespace orv {

using LockIdCallback = unsigned long (*)();
using LockingCallback = void (*)(int mode, int index, const char* file, int line);

struct LifecycleServices {
  int (*numLocks)();
  void (*setIdCallback)(LockIdCallback callback);
  void (*setLockingCallback)(LockingCallback callback);
  void* (*allocate)(size_t size);
  void (*release)(void* memory);
  void (*sdkStart)();
  void (*sdkStop)();
};

// Null restores the defaults. Only while the library is not started.
void SetLifecycleServicesForTesting(const LifecycleServices* services);

// The callbacks StartOssSDK registers.
unsigned long LockThreadId();
void LockTableCallback(int mode, int index, const char* file, int line);

// The current lock table and its size; null and 0 when there is none.
pthread_mutex_t* LockTableForTesting();
int LockCountForTesting();

}  // namespace orv
