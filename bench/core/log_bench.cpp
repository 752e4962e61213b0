#include <benchmark/benchmark.h>
#include <util/base.h>

#include <cstdarg>
#include <string>

#include "core/conversions.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"

namespace {

void CountingHandler(int, const char*, va_list, void* param) { ++*static_cast<long*>(param); }

// A line nobody shows: the default handler with no parameter registered.
void BM_BlogSilent(benchmark::State& state) {
  base_set_log_handler(nullptr, nullptr);
  for (auto _ : state) blog(600, "part %d of %d", 3, 9);
}
BENCHMARK(BM_BlogSilent)->Threads(1)->Threads(8);

// Dispatch to a host handler that formats nothing: the cost of the shared
// state itself, alone and with eight threads logging at once.
void BM_BlogToHostHandler(benchmark::State& state) {
  static long count = 0;
  if (state.thread_index() == 0) base_set_log_handler(&CountingHandler, &count);
  for (auto _ : state) blog(600, "part %d of %d", 3, 9);
  if (state.thread_index() == 0) base_set_log_handler(nullptr, nullptr);
}
BENCHMARK(BM_BlogToHostHandler)->Threads(1)->Threads(8);

void BM_Wchar2string(benchmark::State& state) {
  std::wstring text(static_cast<size_t>(state.range(0)), L'\u00e9');
  for (auto _ : state) benchmark::DoNotOptimize(wchar2string(text.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_Wchar2string)->Arg(16)->Arg(255);

void BM_String2wstring(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "ossutil64 cp \xc3\xa9\xe4\xb8\xad ";
  for (auto _ : state) benchmark::DoNotOptimize(string2wstring(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_String2wstring)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
