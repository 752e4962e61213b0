// Cost of one progress step of the client layer between two reports: the
// path every piece of data takes, many times a second per transfer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/monotonic_clock.h"
#include "sdk/progress_accounting.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process so the benchmark can show that the
// step between reports makes none.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void BM_ProgressStepBetweenReports(benchmark::State& state) {
  OrvMediaUploadProgress handler;
  int64_t reports = 0;
  handler.userData = &reports;
  handler.handler = [](const OrvUploadPrgInfo&, void* userData) { ++*static_cast<int64_t*>(userData); };

  // The interval starts now and the benchmark never lasts an hour, so no
  // step of the loop reaches a report.
  int64_t lastReportTime = static_cast<int64_t>(orv::MonotonicNowMs()) + 3600 * 1000;
  int64_t bytesSinceReport = 0;
  int64_t transferred = 0;
  const int64_t total = int64_t{1} << 40;

  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    transferred += 16384;
    orv::sdk::AccountProgress(lastReportTime, bytesSinceReport, handler, 16384, transferred, total);
    benchmark::DoNotOptimize(bytesSinceReport);
  }
  const uint64_t allocations = g_allocations.load() - allocationsBefore;
  state.counters["allocs_per_step"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_ProgressStepBetweenReports);

// The clock reading alone, for comparison: nearly all of a step's cost.
void BM_MonotonicClockReading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orv::MonotonicNowMs());
}
BENCHMARK(BM_MonotonicClockReading);

// A report itself (handler included), made when the interval has passed.
void BM_ProgressReport(benchmark::State& state) {
  OrvMediaUploadProgress handler;
  int64_t reports = 0;
  handler.userData = &reports;
  handler.handler = [](const OrvUploadPrgInfo&, void* userData) { ++*static_cast<int64_t*>(userData); };
  int64_t bytesSinceReport = 0;
  int64_t transferred = 0;
  const int64_t total = int64_t{1} << 40;
  for (auto _ : state) {
    int64_t lastReportTime = 0;  // long ago: every step reports
    transferred += 16384;
    orv::sdk::AccountProgress(lastReportTime, bytesSinceReport, handler, 16384, transferred, total);
    benchmark::DoNotOptimize(lastReportTime);
  }
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_ProgressReport);

}  // namespace

BENCHMARK_MAIN();
