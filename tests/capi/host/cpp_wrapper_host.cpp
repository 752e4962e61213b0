// A C++ host that uses only the header-only wrapper over the C interface, as
// a host built with another compiler than the library would: an upload with
// progress, stopped from a second thread, reset and resumed; a download of
// the object; a refused key.
//
//   cpp_wrapper_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR
//
// Prints one line per check and exits 0 only if every check held.
#include <orvmediaupload/orvmediaupload_cpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int64_t kPartSize = 102400;
constexpr int kParts = 10;
// A plain int is enough, as Check is called from main's thread and not from the stopper's.
int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

// A file that cannot be opened reads as an empty string, so a missing download never equals the
// source bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The progress handler writes these fields while main's stopper thread waits on them, so both
// sides hold the mutex.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int64_t lastBytes = 0;
  int64_t lastTotal = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: cpp_wrapper_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR\n");
    return 2;
  }
  const std::string work = argv[6];
  const std::string source = work + "/clip.mp4";
  std::string bytes;
  // The 77 missing bytes leave a short last part: 1023923 - 9 * 102400 = 102323. The i / 509 term
  // matters because i * 31 alone repeats every 256 bytes, which divides the part size, so all full
  // parts would be equal and a swapped pair would go unnoticed.
  for (int64_t i = 0; i < kPartSize * kParts - 77; ++i)
    bytes.push_back(static_cast<char>((i * 31 + i / 509) & 0xFF));
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the upload reads it.
  std::ofstream(source, std::ios::binary) << bytes;

  // Declared before the tasks and therefore destroyed after them.
  orvmediaupload::Library library;
  Check(library.started(), "library started, version " + orvmediaupload::Library::version());

  orvmediaupload::Config config;
  config.endpoint = argv[1];
  config.accessKeyId = argv[2];
  config.accessKeySecret = argv[3];
  config.securityToken = argv[4];
  config.bucket = argv[5];
  config.objectKey = "wrapper/clip.mp4";
  config.filePath = source;
  config.checkpointDir = work + "/checkpoints";
  config.partSize = kPartSize;
  config.threadNum = 2;
  config.limitSpeedKiB = 100;  // slow enough for the stop to land mid-way

  // The handler captures this by reference, so it is declared ahead of the tasks and outlives
  // them.
  Reports reports;
  orvmediaupload::Task made(orvmediaupload::Task::kUpload);
  Check(made.valid(), "upload task made");
  Check(made.setProgressHandler([&reports](const orvmediaupload::Progress& p) {
    std::lock_guard<std::mutex> lock(reports.mutex);
    ++reports.count;
    reports.lastBytes = p.transferredBytes;
    reports.lastTotal = p.totalBytes;
    reports.changed.notify_all();
  }) == ORV_OK,
        "progress handler set");
  // The handler must survive the move of its task.
  orvmediaupload::Task upload(std::move(made));
  Check(!made.valid() && made.stop() == ORV_INVALID_ARGUMENT, "a moved-from task refuses calls");

  // The predicate also counts reports that came before the wait began. After 30 seconds the stop
  // is sent regardless.
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(reports.mutex);
    reports.changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.count >= 2; });
    // The handler takes the same mutex, so stop is called without holding it and cannot block a
    // report.
    lock.unlock();
    upload.stop();
  });
  orvmediaupload::Result first = upload.start(config);
  // The lambda uses upload, so it must have ended before the task is reset and started again.
  stopper.join();
  Check(first.stopped(), std::string("first run stopped from another thread: ") + first.text() + " [" +
                             first.errorCode + "] " + first.message);
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    // Equal values would mean the upload had finished, leaving the second run nothing to resume.
    Check(reports.lastBytes < reports.lastTotal, "the stop came before the end");
  }

  Check(upload.reset() == ORV_OK, "reset before the restart");
  config.limitSpeedKiB = 0;
  orvmediaupload::Result second = upload.start(config);
  Check(second.ok(),
        std::string("resumed run: ") + second.text() + " [" + second.errorCode + "] " + second.message);
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    // The last report must give the full 1023923 bytes as both sent and total, not just the bytes
    // of the resumed run.
    Check(reports.lastBytes == static_cast<int64_t>(bytes.size()) && reports.lastTotal == reports.lastBytes,
          "last report is the whole file");
  }

  orvmediaupload::Task download(orvmediaupload::Task::kDownload);
  orvmediaupload::Config fetch = config;
  // The copied configuration still names the source file. Clearing it shows that a download gets
  // by with its own path alone.
  fetch.filePath.clear();
  fetch.downloadFilePath = work + "/copy.mp4";
  orvmediaupload::Result fetched = download.start(fetch);
  // The copy is read only if the download succeeded.
  Check(fetched.ok() && ReadFile(fetch.downloadFilePath) == bytes, "downloaded copy is identical");

  orvmediaupload::Task refused(orvmediaupload::Task::kDownload);
  orvmediaupload::Config stranger = fetch;
  stranger.accessKeyId = "STS.NobodyKnowsThisKey";
  // A separate path, so the refused download cannot touch the copy checked above.
  stranger.downloadFilePath = work + "/refused.mp4";
  orvmediaupload::Result rejected = refused.start(stranger);
  Check(rejected.credentialsRejected() && rejected.errorCode == "InvalidAccessKeyId",
        "refused key: " + rejected.errorCode + ": " + rejected.message);

  if (g_failures == 0) std::printf("all checks held\n");
  return g_failures == 0 ? 0 : 1;
}
