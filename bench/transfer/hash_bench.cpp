// Per-byte costs of the transfer path: CRC-64 (ISA-L where built, the
// carry-less-multiply folding of builds without it, and the table fallback)
// and MD5 over a 1 MiB buffer, and CRC-64 combination (what a resumed or
// parallel transfer does per part).

#include <benchmark/benchmark.h>

#include <string>

#include "oss/auth/digest.h"
#include "oss/model/crc64.h"

namespace {

using namespace AlibabaCloud::OSS;

std::string Buffer() { return std::string(1 << 20, '\x5a'); }

void BM_Crc64(benchmark::State& state) {
  std::string data = Buffer();
  uint64_t crc = 0;
  for (auto _ : state) {
    crc = Crc64Update(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc64);

void BM_Crc64Table(benchmark::State& state) {
  std::string data = Buffer();
  uint64_t crc = 0;
  for (auto _ : state) {
    crc = Crc64UpdateTable(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc64Table);

void BM_Crc64Folded(benchmark::State& state) {
  const auto width = static_cast<Crc64Folding>(state.range(0));
  if (static_cast<int>(Crc64WidestFolding()) < static_cast<int>(width)) {
    state.SkipWithError("this CPU has no carry-less multiplication of that width");
    return;
  }
  std::string data = Buffer();
  uint64_t crc = 0;
  for (auto _ : state) {
    crc = Crc64UpdateFolded(crc, data.data(), data.size(), width);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc64Folded)
    ->Arg(static_cast<int>(Crc64Folding::k128))
    ->Arg(static_cast<int>(Crc64Folding::k256));

void BM_Md5(benchmark::State& state) {
  std::string data = Buffer();
  Md5Stream md5;
  for (auto _ : state) md5.Update(data.data(), data.size());
  benchmark::DoNotOptimize(md5.Finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Md5);

void BM_Crc64Combine(benchmark::State& state) {
  uint64_t crc = 1;
  for (auto _ : state) {
    crc = Crc64Combine(crc, 0x1234, 8u << 20);
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_Crc64Combine);

// One part of a 8 MiB-part transfer joined onto the whole.
void BM_Crc64JoinerAppend(benchmark::State& state) {
  Crc64Joiner joiner;
  for (auto _ : state) {
    joiner.Append(0x1234, 8u << 20);
    benchmark::DoNotOptimize(joiner.Value());
  }
}
BENCHMARK(BM_Crc64JoinerAppend);

}  // namespace

BENCHMARK_MAIN();
