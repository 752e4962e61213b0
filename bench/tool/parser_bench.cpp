/*
 * Times the text handling around a command-line tool run: parsing progress statements, turning
 * away other output, masking and keeping chunks, and building a command line and splitting it
 * again. Inputs are set up before each timing loop, and no process is started. The filter, word
 * watch and kept text live across iterations, so their state carries on from chunk to chunk as in
 * one long run.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvmediaupload/OrvUploadConfig.h"
#include "platform/process.h"
#include "tool/cp_command_line.h"
#include "tool/kept_output.h"
#include "tool/output_parser.h"
#include "tool/secret_filter.h"
#include "tool/word_watch.h"

namespace {

// The sizes carry thousands separators, so handling the commas is part of the cost, as is making
// the report from the parsed values.
void BM_ParseStatement(benchmark::State& state) {
  const std::string chunk =
      "\rTotal num: 1, size: 2,097,152. OK size: 1,048,576, Progress: 50.000%, Speed: 512.00KB/s";
  int64_t total = 0, done = 0;
  double percent = 0, speed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orv::tool::ParseProgressStatement(chunk, total, done, percent, speed));
    benchmark::DoNotOptimize(orv::tool::MakeProgressReport(total, done, percent, speed));
  }
}
BENCHMARK(BM_ParseStatement);

void BM_RejectChunk(benchmark::State& state) {
  // A full 256-byte read of other text: the common case between statements.
  const std::string chunk(256, 'x');
  int64_t total = 0, done = 0;
  double percent = 0, speed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orv::tool::ParseProgressStatement(chunk, total, done, percent, speed));
  }
}
BENCHMARK(BM_RejectChunk);

// What the run does with every 256-byte read besides parsing it: mask the
// credentials for the log line and for the kept text, look for the words,
// keep a head and a tail.
void BM_KeepChunk(benchmark::State& state) {
  const std::string chunk =
      std::string(176, 'x') + "\rTotal num: 1, size: 4,096. OK size: 2,048, Progress: 50.000%, Speed: 1.00KB/s";
  orv::tool::SecretFilter secrets({"3poT6SuS3ESjPld8K8Ht9Ea5p3dP0k", std::string(600, 'T')});
  orv::tool::WordWatch words({"Succeed", "InvalidAccessKeyId", "RequestTimeout", "SignatureDoesNotMatch",
                              "SecurityTokenExpired", "ConnectionTimeoutError"});
  // Each pass offers 254 bytes, so after 259 passes more has been offered than both 32 KiB sizes
  // together, and long runs mostly time the full state.
  orv::tool::KeptOutput kept(32 * 1024, 32 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(secrets.ForLog(chunk));
    // The word watch and the kept text get the filtered text, so this call has to come before
    // both.
    const std::string passed = secrets.Pass(chunk);
    words.Feed(passed);
    kept.Append(passed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_KeepChunk);

// The spaces in the paths and the backslash ending the checkpoint folder bring quoting into play.
// Widening character by character is enough because the whole line is ASCII; it is timed too.
void BM_BuildAndSplitCommandLine(benchmark::State& state) {
  OrvUploadConfig c;
  c.accessKeyId = "STS.NUgYrLnoC37mZZCNnAbez2";
  c.accessKeySecret = "3poT6SuS3ESjPld8K8Ht9Ea5p3dP0k";
  c.endpoint = "https://oss-cn-hangzhou.aliyuncs.com";
  c.bucket = "media-bucket";
  c.objectKey = "videos/2026/12/my clip.mp4";
  c.filePath = "C:\\Users\\someone\\Videos\\my clip.mp4";
  c.checkpointDir = "C:\\Users\\someone\\AppData\\Local\\checkpoints\\";
  c.stsRegion = "cn-hangzhou";
  c.securityToken = std::string(600, 'T');
  c.partSize = 1048576;
  c.limitSpeed = 100;
  c.threadNum = 5;
  for (auto _ : state) {
    const std::string line = orv::tool::BuildToolCommandLine("C:\\Program Files\\app\\ossutil64.exe", c);
    benchmark::DoNotOptimize(orv::platform::SplitCommandLine(std::wstring(line.begin(), line.end())));
  }
}
BENCHMARK(BM_BuildAndSplitCommandLine);

}  // namespace

BENCHMARK_MAIN();
