#include "core/sdk_lifecycle.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "oss/OssClient.h"

namespace orv {
namespace {

// OpenSSL 3 reduces these to macros that expand to constants or to nothing;
// wrapping them gives the table real functions to point at and keeps the
// calls where an OpenSSL 1.0 build needs them.
int OpenSslNumLocks() { return CRYPTO_num_locks(); }
void OpenSslSetIdCallback(LockIdCallback callback) {
  (void)callback;
  CRYPTO_set_id_callback(callback);
}
void OpenSslSetLockingCallback(LockingCallback callback) {
  (void)callback;
  CRYPTO_set_locking_callback(callback);
}

constexpr LifecycleServices kDefaultServices = {
    &OpenSslNumLocks,
    &OpenSslSetIdCallback,
    &OpenSslSetLockingCallback,
    &std::malloc,
    &std::free,
    &AlibabaCloud::OSS::InitializeSdk,
    &AlibabaCloud::OSS::ShutdownSdk,
};

LifecycleServices g_services = kDefaultServices;

// Written only by StartOssSDK and StopOssSDK, which the host calls from one
// thread while no transfer runs; the callbacks only read them in between.
pthread_mutex_t* g_lock_table = nullptr;
int g_lock_count = 0;

// The count used for the allocation is kept with the table, so that stop
// destroys exactly the mutexes start created.
bool BuildLockTable() {
  int count = g_services.numLocks();
  if (count <= 0) return false;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / sizeof(pthread_mutex_t))
    return false;
  void* memory = g_services.allocate(static_cast<size_t>(count) * sizeof(pthread_mutex_t));
  if (memory == nullptr) return false;
  auto* table = static_cast<pthread_mutex_t*>(memory);
  for (int i = 0; i < count; ++i) pthread_mutex_init(&table[i], nullptr);
  g_lock_table = table;
  g_lock_count = count;
  return true;
}

}  // namespace

void SetLifecycleServicesForTesting(const LifecycleServices* services) {
  g_services = services != nullptr ? *services : kDefaultServices;
}

unsigned long LockThreadId() { return static_cast<unsigned long>(pthread_self()); }

// OpenSSL passes only indexes below the count it declared.
void LockTableCallback(int mode, int index, const char* /*file*/, int /*line*/) {
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(&g_lock_table[index]);
  } else {
    pthread_mutex_unlock(&g_lock_table[index]);
  }
}

pthread_mutex_t* LockTableForTesting() { return g_lock_table; }
int LockCountForTesting() { return g_lock_count; }

}  // namespace orv

// A second start without a stop keeps the table in place: OpenSSL may hold
// one of its locks at this moment, and replacing the mutexes under it would
// break that lock. The client layer's start ignores the repeat by itself.
void StartOssSDK() {
  using orv::g_services;
  if (orv::g_lock_table == nullptr && orv::BuildLockTable()) {
    g_services.setIdCallback(&orv::LockThreadId);
    g_services.setLockingCallback(&orv::LockTableCallback);
  }
  g_services.sdkStart();
}

void StopOssSDK() {
  using orv::g_services;
  g_services.sdkStop();
  if (orv::g_lock_table == nullptr) return;
  // Unregistered before their mutexes go away, so no callback can reach a
  // destroyed mutex.
  g_services.setIdCallback(nullptr);
  g_services.setLockingCallback(nullptr);
  for (int i = 0; i < orv::g_lock_count; ++i) pthread_mutex_destroy(&orv::g_lock_table[i]);
  g_services.release(orv::g_lock_table);
  orv::g_lock_table = nullptr;
  orv::g_lock_count = 0;
}
