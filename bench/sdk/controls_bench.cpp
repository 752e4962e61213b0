// Stop latency and limiter accuracy of the SDK tasks against the local
// server: how long a start takes to return after stopUpload/stopDownload
// under a 100 KiB/s limit, and the bytes per second a 100 KiB/s limit gives.
//
//   sdk_controls_bench [--reps N] [--seed S]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "oss/OssClient.h"
#include "oss_server.h"
#include "test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// The seed drives both the contents of the uploaded file and the random stop delays.
struct Options {
  int reps = 40;
  uint32_t seed = 20261222;
};

// Takes the value nearest to rank p in its own sorted copy, without interpolating; an empty list
// gives 0. With 40 values the median is index 19.5 + 0.5 = 20, and p99 is index 39 (38.61 + 0.5,
// cut down), which is the maximum. It takes more repetitions before p99 and max can differ.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// Fills in what uploads and downloads share; callers add the paths, part size, thread count and
// limit they need.
OrvUploadConfig baseJob(const orvtest::OssServer& server, const std::string& key) {
  OrvUploadConfig job;
  job.accessKeyId = orvtest::kStsKeyId;
  job.accessKeySecret = orvtest::kStsKeySecret;
  job.securityToken = orvtest::kStsToken;
  job.endpoint = server.endpoint();
  job.bucket = orvtest::kBucket;
  job.objectKey = key;
  return job;
}

// Runs `start` on its own thread, calls `stop` after `delayMs`, and returns
// the milliseconds from the stop call to the start's return.
double stopLatencyMs(const std::function<int32_t()>& start, const std::function<void()>& stop, int delayMs,
                     int32_t* result) {
  // Written by the runner thread and read here only after join(), which is what makes the unlocked
  // access to it and to *result sound.
  Clock::time_point returnedAt;
  std::thread runner([&] {
    *result = start();
    returnedAt = Clock::now();
  });
  // The delay counts from the creation of the thread, so it includes the time the start needs
  // before data moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // Taken before the call, so time spent inside stop() counts as latency. A start that returned
  // before this moment would give a negative figure.
  const Clock::time_point stopAt = Clock::now();
  stop();
  runner.join();
  return std::chrono::duration<double, std::milli>(returnedAt - stopAt).count();
}

// Bytes per second between the first report and the one five or more seconds
// later, then stops the transfer.
template <typename Task>
double limitedRate(Task& task, const std::function<int32_t()>& start, const std::function<void()>& stop) {
  // `bytes` is the running total at that report, not the amount since the last one.
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  std::vector<Sample> samples;
  std::mutex mutex;
  OrvMediaUploadProgress progress;
  // Reports may come while others are being handled, so the lock guards the samples. Once the span
  // reaches 5 s, each further report calls stop() again, from inside the handler and with the lock
  // held.
  progress.handler = [&](const OrvUploadPrgInfo& info, void*) {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back({Clock::now(), info.transferredSize});
    if (samples.size() >= 2 && samples.back().at - samples.front().at >= std::chrono::milliseconds(5000))
      stop();
  };
  task.setProgressHander(progress);
  start();
  // The handler holds references to this function's locals, so it is replaced before they go out
  // of scope.
  task.setProgressHander(OrvMediaUploadProgress());
  if (samples.size() < 2) return 0;
  // Only the span between first and last report counts, which leaves out connection setup. Bytes
  // already moved at the first report are subtracted for the same reason.
  const double seconds = std::chrono::duration<double>(samples.back().at - samples.front().at).count();
  return static_cast<double>(samples.back().bytes - samples.front().bytes) / seconds;
}

// Empties the folder if it exists, so a checkpoint from an earlier run cannot be picked up.
std::string freshFolder(const orvtest::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  orvtest::removeAll(path);
  ::mkdir(path.c_str(), 0700);
  return path;
}

void printLatencies(const char* what, const std::vector<double>& ms, int unexpected) {
  std::printf(
      "%-22s reps %3zu  median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (results != -6: %d)\n",
      what, ms.size(), percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), unexpected);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    // An option without a value fails the `i + 1 < argc` test and ends in the usage message with
    // status 2.
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so the lower bound turns that into one
      // repetition.
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--seed S]\n", argv[0]);
      return 2;
    }
  }

  AlibabaCloud::OSS::InitializeSdk();
  int status = 0;
  {
    auto server = orvtest::OssServer::Start();
    if (!server) {
      std::fprintf(stderr, "could not start orv-oss-server (set ORV_BIN_DIR)\n");
      return 1;
    }
    orvtest::TempDir dir;
    const std::string file = dir.file("media.bin");
    // 4 MiB is 16 parts of 256 KiB. At 100 KiB/s one part takes 2.56 s, so even the longest delay
    // of 900 ms stops a run during its first parts.
    orvtest::writeRandomFile(file, 4 * 1024 * 1024, options.seed);
    {
      // This object is what every download below reads, so nothing can be measured if the upload
      // fails.
      OrvUploadConfig put = baseJob(*server, "bench/media.bin");
      put.filePath = file;
      OrvOssSDKUpload upload;
      if (upload.startUpload(put) != 0) {
        std::fprintf(stderr, "could not put the download object\n");
        return 1;
      }
    }
    std::printf("stop latency under a 100 KiB/s limit, stop 100..900 ms into the transfer, seed %u\n",
                options.seed);
    // One generator feeds both loops: the same seed and repetition count repeat the delays, while
    // another count also changes those of the downloads.
    std::mt19937 random(options.seed);
    std::uniform_int_distribution<int> delay(100, 900);

    // Multipart upload, 3 threads, 256 KiB parts, each request held to 100 KiB/s.
    OrvUploadConfig up = baseJob(*server, "bench/upload.bin");
    up.filePath = file;
    up.partSize = 256 * 1024;
    up.limitSpeed = 100;
    std::vector<double> upMs;
    int upOdd = 0;
    for (int i = 0; i < options.reps; ++i) {
      OrvOssSDKUpload task;
      int32_t result = 0;
      upMs.push_back(stopLatencyMs([&] { return task.startUpload(up); }, [&] { task.stopUpload(); },
                                   delay(random), &result));
      // -6 is the result expected of a stopped transfer. Other results are counted, since their
      // times do not measure a stop.
      if (result != -6) ++upOdd;
    }
    printLatencies("upload (3 threads)", upMs, upOdd);

    OrvUploadConfig down = baseJob(*server, "bench/media.bin");
    down.checkpointDir = dir.path();
    down.downloadFilePath = dir.file("target.bin");
    down.partSize = 256 * 1024;
    down.limitSpeed = 100;
    std::vector<double> downMs;
    int downOdd = 0;
    for (int i = 0; i < options.reps; ++i) {
      // A fresh checkpoint folder each time, so no run resumes the last one.
      down.checkpointDir = freshFolder(dir, "cp-" + std::to_string(i));
      OrvOssSDKDownload task;
      int32_t result = 0;
      downMs.push_back(stopLatencyMs([&] { return task.startDownload(down); }, [&] { task.stopDownload(); },
                                     delay(random), &result));
      if (result != -6) ++downOdd;
      orvtest::removeAll(down.checkpointDir);
    }
    printLatencies("download (3 threads)", downMs, downOdd);

    std::printf("\nlimiter accuracy: limitSpeed 100 (target 102400 B/s per request), about 5 s each\n");
    for (int threads : {1, 3}) {
      OrvUploadConfig job = up;
      job.objectKey = "bench/accuracy.bin";
      job.threadNum = threads;
      // With one thread the part size exceeds the 4 MiB file. With three, the file makes four 1
      // MiB parts of about 10 s each at the limit, so three requests can stay busy through the 5 s
      // window.
      job.partSize = threads == 1 ? 8388608 : 1024 * 1024;
      OrvOssSDKUpload task;
      const double rate = limitedRate(
          task, [&] { return task.startUpload(job); }, [&] { task.stopUpload(); });
      // The limit applies per request, so the target grows with the threads: 307200 B/s on three
      // threads prints as 1.000.
      std::printf("upload   %d thread(s): %9.0f B/s  = %.3f x target per request\n", threads, rate,
                  rate / (102400.0 * threads));

      OrvUploadConfig djob = down;
      djob.threadNum = threads;
      djob.partSize = job.partSize;
      // The folder copied from `down` was removed after the last latency run, so each accuracy run
      // needs its own.
      djob.checkpointDir = freshFolder(dir, "cp-accuracy-" + std::to_string(threads));
      OrvOssSDKDownload dtask;
      const double drate = limitedRate(
          dtask, [&] { return dtask.startDownload(djob); }, [&] { dtask.stopDownload(); });
      std::printf("download %d thread(s): %9.0f B/s  = %.3f x target per request\n", threads, drate,
                  drate / (102400.0 * threads));
      orvtest::removeAll(dir.file("target.bin"));
    }
    // Only unexpected stop results fail the run; the accuracy figures are printed but not judged.
    if (upOdd + downOdd > 0) status = 1;
  }
  // The inner block has ended by now, so the tasks and the server are destroyed before the SDK
  // shuts down.
  AlibabaCloud::OSS::ShutdownSdk();
  return status;
}
