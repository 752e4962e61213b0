// One whole transfer through the client layer, timed, for the bench script:
//   orv-transfer-driver upload|download --endpoint URL --bucket B --key K --file PATH
//       [--part-size BYTES] [--threads N] [--checkpoint DIR] [--limit KIB_PER_S] [--crc]
//       [--stop-after-ms MS] [--stop-after-bytes N]
// --stop-after-ms disables the client from another thread after MS and also
// prints how long the blocked call took to return after that ("stopMs=").
// --stop-after-bytes disables it from the progress handler once N bytes are done.
// Credentials come from ORV_ACCESS_KEY_ID and ORV_ACCESS_KEY_SECRET. Prints
// one line: "<op> bytes=<n> seconds=<s> MiB/s=<r> dataSeconds=<d> peakRssKiB=<k>",
// dataSeconds being the time until every byte had moved.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "oss/OssClient.h"

namespace {

using namespace AlibabaCloud::OSS;

class FixedLimiter : public RateLimiter {
 public:
  explicit FixedLimiter(int rate) : rate_(rate) {}
  void setRate(int rate) override { rate_ = rate; }
  int Rate() const override { return rate_; }

 private:
  std::atomic<int> rate_;
};

std::atomic<int64_t> g_lastDone{0};
// When every byte had moved (done reaches total - 1: the layer reports the
// last byte only once the transfer has succeeded). For an upload the time
// after it is the service's completion of the object.
std::atomic<int64_t> g_dataDoneNs{0};

int64_t g_stopAfterBytes = 0;
std::atomic<bool> g_stopped{false};

void OnProgress(uint32_t, int64_t transferred, int64_t total, void* client) {
  g_lastDone = transferred;
  if (g_stopAfterBytes > 0 && transferred >= g_stopAfterBytes && !g_stopped.exchange(true)) {
    static_cast<OssClient*>(client)->DisableRequest();
  }
  if (transferred >= total - 1 && g_dataDoneNs == 0) {
    g_dataDoneNs = std::chrono::steady_clock::now().time_since_epoch().count();
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: orv-transfer-driver upload|download --endpoint URL --bucket B --key K --file PATH\n"
               "       [--part-size BYTES] [--threads N] [--checkpoint DIR] [--limit KIB_PER_S] [--crc]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string op = argv[1];
  std::string endpoint, bucket, key, file, checkpoint;
  uint64_t partSize = kDefaultPartSize;
  uint32_t threads = kDefaultThreadNum;
  int limit = 0;
  bool crc = false;
  int stopAfterMs = -1;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--endpoint")
      endpoint = next();
    else if (a == "--bucket")
      bucket = next();
    else if (a == "--key")
      key = next();
    else if (a == "--file")
      file = next();
    else if (a == "--checkpoint")
      checkpoint = next();
    else if (a == "--part-size")
      partSize = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--threads")
      threads = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--limit")
      limit = std::atoi(next().c_str());
    else if (a == "--crc")
      crc = true;
    else if (a == "--stop-after-ms")
      stopAfterMs = std::atoi(next().c_str());
    else if (a == "--stop-after-bytes")
      g_stopAfterBytes = std::atoll(next().c_str());
    else
      return Usage();
  }
  if ((op != "upload" && op != "download") || endpoint.empty() || bucket.empty() || key.empty() ||
      file.empty()) {
    return Usage();
  }
  const char* id = std::getenv("ORV_ACCESS_KEY_ID");
  const char* secret = std::getenv("ORV_ACCESS_KEY_SECRET");
  InitializeSdk();
  ClientConfiguration configuration;
  configuration.enableCrc64 = crc;
  if (limit > 0) {
    auto limiter = std::make_shared<FixedLimiter>(limit);
    if (op == "upload")
      configuration.sendRateLimiter = limiter;
    else
      configuration.recvRateLimiter = limiter;
  }
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  {
    OssClient client(endpoint, id ? id : "", secret ? secret : "", configuration);
    TransferProgress progress{OnProgress, &client};
    std::chrono::steady_clock::time_point stoppedAt{};
    std::thread stopper;
    if (stopAfterMs >= 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        stoppedAt = std::chrono::steady_clock::now();
        client.DisableRequest();
      });
    }
    if (op == "upload") {
      UploadObjectRequest request(bucket, key, file, checkpoint);
      request.setPartSize(partSize);
      request.setThreadNum(threads);
      request.setTransferProgress(progress);
      auto outcome = client.ResumableUploadObject(request);
      if (!outcome.isSuccess()) {
        std::fprintf(stderr, "upload failed: %s: %s\n", outcome.error().Code().c_str(),
                     outcome.error().Message().c_str());
        status = 1;
      }
    } else {
      DownloadObjectRequest request(bucket, key, file, checkpoint);
      request.setPartSize(partSize);
      request.setThreadNum(threads);
      request.setTransferProgress(progress);
      auto outcome = client.ResumableDownloadObject(request);
      if (!outcome.isSuccess()) {
        std::fprintf(stderr, "download failed: %s: %s\n", outcome.error().Code().c_str(),
                     outcome.error().Message().c_str());
        status = 1;
      }
    }
    auto returnedAt = std::chrono::steady_clock::now();
    if (stopper.joinable()) {
      stopper.join();
      if (stoppedAt.time_since_epoch().count() != 0 && returnedAt > stoppedAt) {
        std::printf("stopMs=%.1f\n",
                    std::chrono::duration<double, std::milli>(returnedAt - stoppedAt).count());
      }
    }
    bytes = g_lastDone;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double dataSeconds = g_dataDoneNs != 0 ? (g_dataDoneNs - start.time_since_epoch().count()) / 1e9 : seconds;
  std::printf("%s bytes=%lld seconds=%.3f MiB/s=%.1f dataSeconds=%.3f peakRssKiB=%ld\n", op.c_str(),
              static_cast<long long>(bytes), seconds, seconds > 0 ? bytes / seconds / 1048576.0 : 0.0,
              dataSeconds, usage.ru_maxrss);
  ShutdownSdk();
  return status;
}
