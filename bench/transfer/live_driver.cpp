// One recording, written at a fixed rate and uploaded live or after it
// stops, for run_live_bench.sh:
//   orv-live-bench-driver live|after --endpoint URL --bucket B --key K --dir DIR
//       --seconds S --rate-kib R [--part-size BYTES] [--threads N]
// The writer appends R KiB/s for S seconds, then ends the way a muxer ends
// a file: a size rewritten in the first part and one in the middle part,
// and an index appended (1/500 of the file, at least 64 KiB). The stop is
// the moment the writer has closed the file. "live" uploads while the file
// is written and finishes at the stop; "after" writes the same file at full
// speed, then starts a resumable upload at the stop. Either way the figure
// is the time from the stop to the object being complete. Then the file is
// read once more for its CRC-64, from the page cache and (after dropping
// the file's pages) from the disk: the cost of the read-back per GiB.
// Credentials come from ORV_ACCESS_KEY_ID and ORV_ACCESS_KEY_SECRET. Prints
// one line of name=value figures.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oss/LiveUpload.h"
#include "oss/OssClient.h"
#include "oss/transfer/local_file.h"
#include "platform/file_service.h"

namespace {

using namespace AlibabaCloud::OSS;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: orv-live-bench-driver live|after --endpoint URL --bucket B --key K --dir DIR\n"
               "       --seconds S --rate-kib R [--part-size BYTES] [--threads N]\n");
  return 2;
}

// The recorder: one open file, appended to at a fixed rate, rewritten at its end.
class Recorder {
 public:
  explicit Recorder(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644)) {
    std::mt19937_64 random(7);
    block_.resize(1 << 20);
    for (char& c : block_) c = static_cast<char>(random());
  }
  ~Recorder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Appends until `bytes` have been written in all.
  bool AppendUpTo(uint64_t bytes) {
    while (written_ < bytes) {
      const size_t offset = static_cast<size_t>(written_ % block_.size());
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes - written_, block_.size() - offset));
      if (::pwrite(fd_, block_.data() + offset, chunk, static_cast<off_t>(written_)) !=
          static_cast<ssize_t>(chunk)) {
        return false;
      }
      written_ += chunk;
    }
    return true;
  }

  // What a muxer does when the recording stops; then the file is closed.
  bool End() {
    const std::string size(64, 'S');
    const uint64_t index = std::max<uint64_t>(written_ / 500, 64 * 1024);
    bool ok = ::pwrite(fd_, size.data(), size.size(), 32) == static_cast<ssize_t>(size.size()) &&
              ::pwrite(fd_, size.data(), size.size(), static_cast<off_t>(written_ / 2)) ==
                  static_cast<ssize_t>(size.size()) &&
              AppendUpTo(written_ + index);
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }
  uint64_t Written() const { return written_; }

 private:
  int fd_;
  std::vector<char> block_;
  uint64_t written_ = 0;
};

// Seconds per GiB of one CRC-64 pass over the file, as the read-back makes it.
double Crc64SecondsPerGiB(const std::string& path, uint64_t size) {
  std::unique_ptr<orv::platform::ReadableFile> file;
  if (!orv::platform::FileService::Default().OpenForReading(path, &file).ok()) return -1;
  const auto start = Clock::now();
  FileRangeDigest digest;
  OssError error;
  if (!DigestOfFileRange(*file, path, 0, size, RangeDigests::kCrc64, &digest, &error)) return -1;
  return SecondsSince(start) / (static_cast<double>(size) / (1ULL << 30));
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

bool DropCachedPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::string endpoint, bucket, key, dir;
  double seconds = 0;
  uint64_t rateKiB = 0;
  uint64_t partSize = kDefaultPartSize;
  uint32_t threads = kDefaultThreadNum;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--endpoint")
      endpoint = next();
    else if (a == "--bucket")
      bucket = next();
    else if (a == "--key")
      key = next();
    else if (a == "--dir")
      dir = next();
    else if (a == "--seconds")
      seconds = std::atof(next().c_str());
    else if (a == "--rate-kib")
      rateKiB = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--part-size")
      partSize = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--threads")
      threads = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else
      return Usage();
  }
  if ((mode != "live" && mode != "after") || endpoint.empty() || bucket.empty() || key.empty() ||
      dir.empty() || seconds <= 0 || rateKiB == 0) {
    return Usage();
  }
  const char* id = std::getenv("ORV_ACCESS_KEY_ID");
  const char* secret = std::getenv("ORV_ACCESS_KEY_SECRET");
  const std::string path = dir + "/" + mode + ".mkv";
  const uint64_t recordedBytes = static_cast<uint64_t>(seconds * static_cast<double>(rateKiB) * 1024);
  InitializeSdk();
  int status = 0;
  {
    OssClient client(endpoint, id ? id : "", secret ? secret : "", ClientConfiguration());
    Recorder recorder(path);
    if (!recorder.ok()) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 1;
    }
    LiveUploadControl control;
    LiveUploadStats stats;
    PutObjectOutcome outcome;
    Clock::time_point stoppedAt, completeAt;
    if (mode == "live") {
      LiveUploadRequest request(bucket, key, path, dir + "/checkpoints");
      request.setPartSize(partSize);
      request.setThreadNum(threads);
      std::thread uploader([&] {
        outcome = LiveUploadObject(client, request, control, &stats);
        completeAt = Clock::now();
      });
      // The recording, in steps of a twentieth of a second at the bit rate.
      const auto start = Clock::now();
      bool written = true;
      for (double at = 0; written && at < seconds; at = SecondsSince(start)) {
        written = recorder.AppendUpTo(std::min(recordedBytes, static_cast<uint64_t>(at * rateKiB * 1024)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      written = written && recorder.AppendUpTo(recordedBytes) && recorder.End();
      stoppedAt = Clock::now();
      control.Finish();
      uploader.join();
      if (!written) status = 1;
    } else {
      const bool written = recorder.AppendUpTo(recordedBytes) && recorder.End();
      // Written back, as most of a recording of that length would be by its
      // end, and still in the page cache, as the live run reads it.
      SyncFile(path);
      stoppedAt = Clock::now();
      UploadObjectRequest request(bucket, key, path, dir + "/checkpoints");
      request.setPartSize(partSize);
      request.setThreadNum(threads);
      outcome = client.ResumableUploadObject(request);
      completeAt = Clock::now();
      if (!written) status = 1;
    }
    if (!outcome.isSuccess()) {
      std::fprintf(stderr, "%s upload failed: %s: %s\n", mode.c_str(), outcome.error().Code().c_str(),
                   outcome.error().Message().c_str());
      status = 1;
    }
    const uint64_t fileBytes = recorder.Written();
    const double hot = Crc64SecondsPerGiB(path, fileBytes);
    const double cold = DropCachedPages(path) ? Crc64SecondsPerGiB(path, fileBytes) : -1;
    std::printf(
        "mode=%s bytes=%llu stopToCompleteSeconds=%.3f partsSentWhileGrowing=%llu partsReadBack=%llu "
        "bytesReadBack=%llu partsSentAgain=%llu bytesSentAgain=%llu partsSentAtFinish=%llu "
        "bytesSentAtFinish=%llu finishSeconds=%.3f crcHotSecondsPerGiB=%.3f crcColdSecondsPerGiB=%.3f\n",
        mode.c_str(), static_cast<unsigned long long>(fileBytes),
        std::chrono::duration<double>(completeAt - stoppedAt).count(),
        static_cast<unsigned long long>(stats.partsSentWhileGrowing),
        static_cast<unsigned long long>(stats.partsReadBack),
        static_cast<unsigned long long>(stats.bytesReadBack),
        static_cast<unsigned long long>(stats.partsSentAgain),
        static_cast<unsigned long long>(stats.bytesSentAgain),
        static_cast<unsigned long long>(stats.partsSentAtFinish),
        static_cast<unsigned long long>(stats.bytesSentAtFinish), stats.readBackMs / 1000.0, hot, cold);
  }
  ::unlink(path.c_str());
  ShutdownSdk();
  return status;
}
