// Per-core cost of what the server does to every body byte: CRC-64, MD5,
// and the whole receive path (both digests plus the file write) through
// BodySink. Run: <build>/bin/bench_server_body
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "body_sink.h"
#include "checksum.h"
#include "file_util.h"

namespace {

std::string payload(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void BM_Crc64(benchmark::State& state) {
  std::string data = payload(static_cast<size_t>(state.range(0)));
  uint64_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = orvserver::crc64Update(crc, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(4096)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
  std::string data = payload(static_cast<size_t>(state.range(0)));
  orvserver::Md5 md5;
  for (auto _ : state) md5.update(data.data(), data.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(4096)->Arg(1 << 20);

// 64 MiB bodies arriving in the 4 KiB pieces httplib hands over, into tmpfs.
void BM_BodySink(benchmark::State& state) {
  const size_t kBody = 64 << 20, kPiece = 4096;
  std::string piece = payload(kPiece);
  const char* dir = std::getenv("ORV_BENCH_DIR");
  std::string folder = dir != nullptr ? dir : "/dev/shm";
  for (auto _ : state) {
    orvserver::TempFile file = orvserver::TempFile::create(folder);
    if (!file.valid()) {
      state.SkipWithError("cannot create a temp file (set ORV_BENCH_DIR)");
      break;
    }
    orvserver::BodySink sink(file);
    for (size_t done = 0; done < kBody; done += kPiece) sink.append(piece.data(), piece.size());
    sink.finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody));
}
BENCHMARK(BM_BodySink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
