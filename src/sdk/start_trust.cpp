#include "sdk/start_trust.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace orv {
namespace sdk {
namespace {

// One entry per start of the C interface that named a file; a start may run
// on each of several tasks at once.
struct ScopedFiles {
  std::mutex mutex;
  std::vector<std::pair<const void*, std::string>> files;  // guarded by mutex
};

// Made by the first start that names a file and never destroyed: a start
// may still run on a host thread while the process exits.
std::atomic<ScopedFiles*> g_scoped{nullptr};

ScopedFiles& Scoped() {
  ScopedFiles* scoped = g_scoped.load(std::memory_order_acquire);
  if (scoped != nullptr) return *scoped;
  auto* made = new ScopedFiles;
  if (g_scoped.compare_exchange_strong(scoped, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *scoped;
}

}  // namespace

ScopedStartCaFile::ScopedStartCaFile(const void* task, const std::string& file) : task_(nullptr) {
  if (file.empty()) return;
  ScopedFiles& scoped = Scoped();
  std::lock_guard<std::mutex> lock(scoped.mutex);
  scoped.files.emplace_back(task, file);
  task_ = task;
}

ScopedStartCaFile::~ScopedStartCaFile() {
  if (task_ == nullptr) return;
  ScopedFiles& scoped = Scoped();
  std::lock_guard<std::mutex> lock(scoped.mutex);
  for (auto it = scoped.files.begin(); it != scoped.files.end(); ++it) {
    if (it->first == task_) {
      scoped.files.erase(it);
      break;
    }
  }
}

std::string StartCaFile(const void* task) {
  if (ScopedFiles* scoped = g_scoped.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(scoped->mutex);
    for (const auto& entry : scoped->files) {
      if (entry.first == task) return entry.second;
    }
  }
  return platform::EnvironmentValue(kCaFileVariable);
}

}  // namespace sdk
}  // namespace orv
