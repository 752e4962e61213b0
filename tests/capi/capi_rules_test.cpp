// The rules the C interface adds over the C++ tasks: argument checks, the
// sized configuration record, caller buffers for the error texts, the
// progress record, and the calls refused while a start runs.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "capi/conversions.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "sdk/task_configs.h"
#include "sdk/transfer_harness.h"
#include "support/oss_server.h"
#include "support/recording_writer.h"

namespace {

using namespace orvtest;

// The library's start and stop through the C interface, around every test.
class CLibraryEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here keeps GoogleTest from running the tests, so they never run against a
  // library that did not start.
  void SetUp() override { ASSERT_EQ(orv_library_start(), ORV_OK); }
  void TearDown() override { EXPECT_EQ(orv_library_stop(), ORV_OK); }
};

// Registered while globals are initialised, before RUN_ALL_TESTS can run, so no main has to
// mention it. GoogleTest takes ownership of the environment, so nothing here deletes it.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CLibraryEnvironment);

struct TaskDeleter {
  // Checks the result as well as freeing the handle: a task whose start is still running at the
  // end of a scope answers ORV_BUSY and fails the test. unique_ptr does not call this for a null
  // handle.
  void operator()(orv_task* task) const { EXPECT_EQ(orv_task_destroy(task), ORV_OK); }
};
using TaskPtr = std::unique_ptr<orv_task, TaskDeleter>;

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// After a failed create the pointer may be empty, and the calls that follow then get a null
// handle.
TaskPtr MakeTask(int32_t (*create)(orv_task**)) {
  orv_task* task = nullptr;
  EXPECT_EQ(create(&task), ORV_OK);
  EXPECT_NE(task, nullptr);
  return TaskPtr(task);
}

// Zeroing makes each pointer null and each number 0, so a test fills in just the fields it is
// about. struct_size has to be set afterwards, since a start refuses a record that claims to be
// too small.
orv_config EmptyConfig() {
  orv_config config;
  std::memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  return config;
}

// Strings the configuration keeps alive for the record's pointers.
struct Job {
  std::string endpoint = kClosedEndpoint;
  std::string file;
  std::string checkpoints;
  orv_config config = EmptyConfig();

  // Set endpoint, file and checkpoints before calling this: the record takes their c_str()
  // pointers, and changing one of the strings later can leave its pointer dangling. The result
  // points at the config member itself, so later edits to job.config are seen through it.
  const orv_config* upload(const std::string& key) {
    // Callers pass a literal, so key is a temporary string that ends with the calling statement.
    // The record must point into this copy instead.
    key_ = key;
    config.access_key_id = kStsKeyId;
    config.access_key_secret = kStsKeySecret;
    config.security_token = kStsToken;
    config.endpoint = endpoint.c_str();
    config.bucket = kBucket;
    config.object_key = key_.c_str();
    config.file_path = file.c_str();
    // An unset directory is passed as null, the way a C host leaves out an optional string.
    config.checkpoint_dir = checkpoints.empty() ? nullptr : checkpoints.c_str();
    return &config;
  }

 private:
  std::string key_;
};

TEST(CInterfaceArguments, NullHandlesAndPointersAreRefused) {
  char text[8];
  uint32_t needed = 0;
  orv_config config = EmptyConfig();
  // The calls run in order while this table is being initialised. The loop below only compares the
  // stored results, so a failure can name its call.
  const struct {
    const char* call;
    int32_t result;
  } cases[] = {
      {"upload_create", orv_upload_create(nullptr)},
      {"log_upload_create", orv_log_upload_create(nullptr)},
      {"download_create", orv_download_create(nullptr)},
      {"tool_upload_create", orv_tool_upload_create(nullptr)},
      {"live_upload_create", orv_live_upload_create(nullptr)},
      {"live_upload_finish", orv_live_upload_finish(nullptr)},
      {"live_upload_abandon", orv_live_upload_abandon(nullptr)},
      {"set_progress", orv_task_set_progress(nullptr, nullptr, nullptr)},
      {"start", orv_task_start(nullptr, &config)},
      {"stop", orv_task_stop(nullptr)},
      {"reset", orv_task_reset(nullptr)},
      {"set_traffic_limit", orv_task_set_traffic_limit(nullptr, 5)},
      {"error_code", orv_task_error_code(nullptr, text, sizeof text, &needed)},
      {"error_message", orv_task_error_message(nullptr, text, sizeof text, &needed)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, ORV_INVALID_ARGUMENT) << c.call;
  // Destroying null succeeds, as free(NULL) does, unlike the calls above.
  EXPECT_EQ(orv_task_destroy(nullptr), ORV_OK);
}

TEST(CInterfaceArguments, StartRefusesAMissingOrTooSmallRecordAndAcceptsALargerOne) {
  TaskPtr task = MakeTask(orv_upload_create);
  Job job;
  job.file = "/nonexistent/clip.mp4";
  const orv_config* config = job.upload("clip.mp4");
  EXPECT_EQ(orv_task_start(task.get(), nullptr), ORV_INVALID_ARGUMENT);
  // One byte below the smallest accepted record: with 8-byte pointers that size is 24 + 10 * 8 =
  // 104, so 103 is refused. The config pointer refers to this same record and sees the change.
  job.config.struct_size = ORV_CONFIG_SIZE_V1 - 1;
  EXPECT_EQ(orv_task_start(task.get(), config), ORV_INVALID_ARGUMENT);

  // A 1.0 host's record ends before ca_file: what lies there is not its own.
  orv_config older;
  // The filler turns ca_file into a garbage pointer. If the start read past struct_size it would
  // follow that pointer instead of seeing a harmless null.
  std::memset(&older, 0x5a, sizeof older);
  std::memcpy(&older, config, ORV_CONFIG_SIZE_V1);
  // The bytes just copied still carry the refused size set above, so the size has to be written
  // after the memcpy.
  older.struct_size = ORV_CONFIG_SIZE_V1;
  // A stop given before the start stays pending. ORV_STOPPED from the start then shows that the
  // record was accepted, since a refused one gives ORV_INVALID_ARGUMENT.
  ASSERT_EQ(orv_task_stop(task.get()), ORV_OK);
  EXPECT_EQ(orv_task_start(task.get(), &older), ORV_STOPPED);
  ASSERT_EQ(orv_task_reset(task.get()), ORV_OK);

  // A later host's record: the fields appended after this version's are
  // never read. A pending stop ends the start before the network.
  struct {
    orv_config known;
    char appended[64];
  } later;
  std::memset(&later, 0x5a, sizeof later);
  later.known = *config;
  // Covers the appended bytes too: with 8-byte pointers 112 + 64 = 176. It also replaces the too
  // small size that came along with the copy of *config.
  later.known.struct_size = sizeof later;
  ASSERT_EQ(orv_task_stop(task.get()), ORV_OK);
  EXPECT_EQ(orv_task_start(task.get(), &later.known), ORV_STOPPED);
}

TEST(CInterfaceArguments, EachKindAppliesItsOwnRequiredFields) {
  // Without a token an upload and a tool upload are invalid; a log upload
  // and a download are not and, with a stop pending, end stopped.
  const struct {
    const char* kind;
    int32_t (*create)(orv_task**);
    int32_t expected;
  } cases[] = {
      {"upload", orv_upload_create, ORV_INVALID_CONFIG},
      {"tool upload", orv_tool_upload_create, ORV_INVALID_CONFIG},
      {"live upload", orv_live_upload_create, ORV_INVALID_CONFIG},
      {"log upload", orv_log_upload_create, ORV_STOPPED},
      {"download", orv_download_create, ORV_STOPPED},
  };
  for (const auto& c : cases) {
    TaskPtr task = MakeTask(c.create);
    Job job;
    job.file = "/nonexistent/clip.mp4";
    job.checkpoints = "/nonexistent/checkpoints";
    job.upload("clip.mp4");
    // Must follow upload(), which fills the token in. Local file, checkpoint directory and
    // download path are set for every kind, so the outcome turns on the token.
    job.config.security_token = nullptr;
    job.config.download_file_path = "/nonexistent/out.mp4";
    // The stop is pending for every kind, yet those that need a token still answer
    // ORV_INVALID_CONFIG: the configuration is judged before the stop is honoured.
    ASSERT_EQ(orv_task_stop(task.get()), ORV_OK);
    EXPECT_EQ(orv_task_start(task.get(), &job.config), c.expected) << c.kind;
  }
}

TEST(CInterfaceArguments, LiveCallsTakeOnlyALiveUpload) {
  const struct {
    const char* kind;
    int32_t (*create)(orv_task**);
    int32_t expected;
  } cases[] = {
      {"upload", orv_upload_create, ORV_INVALID_ARGUMENT},
      {"log upload", orv_log_upload_create, ORV_INVALID_ARGUMENT},
      {"download", orv_download_create, ORV_INVALID_ARGUMENT},
      {"tool upload", orv_tool_upload_create, ORV_INVALID_ARGUMENT},
      {"live upload", orv_live_upload_create, ORV_OK},
  };
  // Each task is fresh, so a live upload accepts finish before any start, and abandon after
  // finish. The other kinds are refused because of their type, not their state.
  for (const auto& c : cases) {
    TaskPtr task = MakeTask(c.create);
    EXPECT_EQ(orv_live_upload_finish(task.get()), c.expected) << c.kind;
    EXPECT_EQ(orv_live_upload_abandon(task.get()), c.expected) << c.kind;
  }
}

TEST(CInterfaceConfig, NullStringsBecomeEmptyAndNumbersPassUnchanged) {
  orv_config config = EmptyConfig();
  config.access_key_id = "id";
  config.thread_num = 7;
  config.limit_speed_kib = -3;
  config.part_size = 204800;
  OrvUploadConfig job;
  // A value from before the conversion: a null bucket must overwrite it with an empty string, not
  // leave it standing.
  job.bucket = "left over";
  ASSERT_EQ(orv::capi::ToTaskConfig(&config, &job), ORV_OK);
  EXPECT_EQ(job.accessKeyId, "id");
  EXPECT_EQ(job.bucket, "");
  EXPECT_EQ(job.securityToken, "");
  EXPECT_EQ(job.threadNum, 7);
  // A negative limit comes through as it is; the conversion does not judge ranges.
  EXPECT_EQ(job.limitSpeed, -3);
  EXPECT_EQ(job.partSize, 204800);
}

TEST(CInterfaceProgress, FractionBecomesMillionthsWithinRange) {
  // 0.25 is exact in binary, so 0.25 * 1000000 gives exactly 250000. Values outside 0 to 1 are
  // clamped, 1.5 to 1000000 and -0.5 to 0. NaN and infinity need handling before the cast, because
  // converting either to an integer is undefined behaviour.
  const struct {
    float fraction;
    uint32_t ppm;
  } cases[] = {
      {0.0f, 0},
      {0.25f, 250000},
      {1.0f, 1000000},
      {1.5f, 1000000},
      {-0.5f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 1000000},
  };
  for (const auto& c : cases) {
    OrvUploadPrgInfo info;
    info.progress = c.fraction;
    // Four different values, so that two fields swapped in the conversion would show.
    info.transferredSize = 5;
    info.totalSize = 10;
    info.remainingTime = 3;
    info.speed = 2;
    const orv_progress p = orv::capi::ToCProgress(info);
    EXPECT_EQ(p.progress_ppm, c.ppm) << "fraction " << c.fraction;
    EXPECT_EQ(p.struct_size, sizeof(orv_progress));
    EXPECT_EQ(p.transferred_bytes, 5);
    EXPECT_EQ(p.total_bytes, 10);
    EXPECT_EQ(p.remaining_seconds, 3);
    EXPECT_EQ(p.speed_bytes_per_second, 2);
  }
}

TEST(CInterfaceErrorText, SizeQueryExactFitAndOneByteShort) {
  // A refused connection leaves a message of some length to hand out.
  TaskPtr task = MakeTask(orv_upload_create);
  TempDir dir;
  Job job;
  job.endpoint = refusingEndpoint();
  job.file = dir.path() + "/clip.mp4";
  writeRandomFile(job.file, 1000, 7);
  ASSERT_EQ(orv_task_start(task.get(), job.upload("clip.mp4")), ORV_FAILED);

  uint32_t needed = 0;
  // A null buffer of size 0 asks for the size: the call reports the buffer as too small but still
  // stores the bytes needed, terminator included.
  ASSERT_EQ(orv_task_error_message(task.get(), nullptr, 0, &needed), ORV_BUFFER_TOO_SMALL);
  // More than 1 means the text is not empty. It also keeps the buffer of needed - 1 bytes further
  // down from having no byte to write to.
  ASSERT_GT(needed, 1u);
  std::string exact(needed, 'x');
  uint32_t again = 0;
  EXPECT_EQ(orv_task_error_message(task.get(), &exact[0], needed, &again), ORV_OK);
  EXPECT_EQ(again, needed);
  // Shows that the terminator went into the last byte of the buffer. Without it strlen would run
  // on to the string's own terminator and give needed.
  EXPECT_EQ(std::strlen(exact.c_str()), needed - 1u);

  std::string shorter(needed - 1, 'x');
  EXPECT_EQ(orv_task_error_message(task.get(), &shorter[0], needed - 1, nullptr), ORV_BUFFER_TOO_SMALL);
  EXPECT_EQ(shorter[0], '\0') << "a cut message must not pass for the whole one";
  // A null buffer with a size above 0 contradicts itself, so it is an invalid argument and not a
  // size query.
  EXPECT_EQ(orv_task_error_message(task.get(), nullptr, 4, nullptr), ORV_INVALID_ARGUMENT);

  char code[64];
  ASSERT_EQ(orv_task_error_code(task.get(), code, sizeof code, &needed), ORV_OK);
  EXPECT_EQ(needed, std::strlen(code) + 1);
}

TEST(CInterfaceErrorText, FreshTaskHasEmptyTexts) {
  for (auto create :
       {orv_upload_create, orv_download_create, orv_tool_upload_create, orv_live_upload_create}) {
    TaskPtr task = MakeTask(create);
    // Starts out non-empty, so the empty text checked below must have been written by the call.
    // The 1 byte needed is the terminator alone.
    char text[4] = "abc";
    uint32_t needed = 0;
    EXPECT_EQ(orv_task_error_code(task.get(), text, sizeof text, &needed), ORV_OK);
    EXPECT_EQ(needed, 1u);
    EXPECT_STREQ(text, "");
  }
}

TEST(CInterfaceLibrary, VersionAndResultTexts) {
  EXPECT_STREQ(orv_version(), "1.1.0");
  // One byte each for the three parts of the version text: 1.1.0 gives 0x01, 0x01, 0x00. Both
  // expectations change together.
  EXPECT_EQ(orv_version_number(), 0x010100u);
  for (int32_t code :
       {ORV_OK, ORV_INVALID_CONFIG, ORV_FAILED, ORV_CREDENTIALS_REJECTED, ORV_STOPPED, ORV_INVALID_ARGUMENT,
        ORV_OUT_OF_MEMORY, ORV_BUSY, ORV_BUFFER_TOO_SMALL, ORV_INTERNAL_ERROR}) {
    // 12345 is none of the listed codes, so its text is the one for an unknown result. A listed
    // code that shares it has no text of its own.
    EXPECT_STRNE(orv_result_text(code), orv_result_text(12345)) << code;
  }
}

// A recorder of C progress reports that lets the test wait for the first.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;

  // Static and ORV_CALL, so that its address fits the C callback type; the object comes back
  // through the user pointer.
  static void ORV_CALL Record(const orv_progress* /*progress*/, void* user) {
    auto* self = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->arrived.notify_all();
  }
  // The predicate is tested before waiting, so a report that came earlier is not missed. After ten
  // seconds without one the result is false.
  bool waitForFirst() {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count > 0; });
  }
};

TEST(CInterfaceBusy, CallsAllowedOnlyBetweenStartsAreRefusedWhileOneRuns) {
  std::unique_ptr<OssServer> server = OssServer::Start();
  ASSERT_NE(server, nullptr);
  TempDir dir;
  Job job;
  job.endpoint = server->endpoint();
  job.file = dir.path() + "/clip.mp4";
  // Ten parts at 100 KiB, or 102400 bytes, a second take about ten seconds, which leaves the calls
  // below ample time while the start still runs.
  writeRandomFile(job.file, 10 * 102400, 3);
  const orv_config* config = job.upload("clip.mp4");
  job.config.part_size = 102400;
  job.config.thread_num = 1;
  job.config.limit_speed_kib = 100;

  // A plain handle instead of TaskPtr, because the test itself destroys the task twice: refused
  // during the run, accepted after it.
  orv_task* task = nullptr;
  ASSERT_EQ(orv_upload_create(&task), ORV_OK);
  Reports reports;
  ASSERT_EQ(orv_task_set_progress(task, &Reports::Record, &reports), ORV_OK);
  BackgroundStart start([&] { return orv_task_start(task, config); });
  ASSERT_TRUE(reports.waitForFirst());

  char text[8];
  EXPECT_EQ(orv_task_destroy(task), ORV_BUSY);
  EXPECT_EQ(orv_task_set_progress(task, nullptr, nullptr), ORV_BUSY);
  EXPECT_EQ(orv_task_start(task, config), ORV_BUSY);
  EXPECT_EQ(orv_task_error_code(task, text, sizeof text, nullptr), ORV_BUSY);
  // The traffic limit and the stop are the two calls here that a running start accepts.
  EXPECT_EQ(orv_task_set_traffic_limit(task, 200), ORV_OK);
  EXPECT_EQ(orv_task_stop(task), ORV_OK);
  // Destroying is refused until the start has returned, so the wait has to come before the last
  // destroy.
  ASSERT_TRUE(start.waitFor(5000));
  EXPECT_EQ(start.result(), ORV_STOPPED);
  EXPECT_EQ(orv_task_destroy(task), ORV_OK);
}

// A live upload through the C calls: started on a file that grows, finished
// from another thread, and the object is the file's.
TEST(CInterfaceLive, StartOnAGrowingFileEndsWithTheObjectOnceFinished) {
  std::unique_ptr<OssServer> server = OssServer::Start();
  ASSERT_NE(server, nullptr);
  TempDir dir;
  Job job;
  job.endpoint = server->endpoint();
  job.file = dir.path() + "/live.mkv";
  job.checkpoints = dir.path() + "/checkpoints";
  RecordingWriter writer(job.file);
  // Three full parts at the part size set below, so there is something to send before the
  // recording ends.
  writer.append(randomBytes(3 * 102400, 9));
  const orv_config* config = job.upload("live.mkv");
  job.config.part_size = 102400;

  TaskPtr task = MakeTask(orv_live_upload_create);
  BackgroundStart start([&] { return orv_task_start(task.get(), config); });
  // Polls for up to 2000 * 5 ms = 10 s. Nothing more is written until a part has arrived, which
  // proves that sending began on an unfinished file.
  for (int i = 0; i < 2000 && server->stats()["parts"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(server->stats()["parts"].empty()) << "no part went while the file grew";
  // Less than a part, so the object has to end in a short one: 3 * 102400 + 1000 = 308200 bytes in
  // all.
  writer.append(randomBytes(1000, 10));
  writer.close();
  // Said only after the last bytes are written and the file is closed, since finish declares the
  // recording complete.
  EXPECT_EQ(orv_live_upload_finish(task.get()), ORV_OK);
  ASSERT_TRUE(start.waitFor(20000));
  EXPECT_EQ(start.result(), ORV_OK);
  EXPECT_EQ(md5Hex(server->objectBytes(kBucket, "live.mkv")), md5Hex(writer.content()));
}

// A callback that throws (a C++ host's, passed as a C function) ends the
// start like any other failure: a result and a message, never an exception
// into the C caller, never a terminated process.
void ORV_CALL ThrowingReport(const orv_progress* /*progress*/, void* /*user*/) {
  throw std::runtime_error("the host's callback broke");
}

TEST(CInterfaceFailures, AnExceptionInsideAStartIsAFailureWithItsMessage) {
  std::unique_ptr<OssServer> server = OssServer::Start();
  ASSERT_NE(server, nullptr);
  // Paced so that the first report, a second in, comes while parts are sent.
  server->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 102400}});
  TempDir dir;
  Job job;
  job.endpoint = server->endpoint();
  job.file = dir.path() + "/clip.mp4";
  writeRandomFile(job.file, 5 * 102400, 3);
  const orv_config* config = job.upload("clip.mp4");
  // At the server's 102400 bytes a second one such part takes about a second.
  job.config.part_size = 102400;

  TaskPtr task = MakeTask(orv_upload_create);
  ASSERT_EQ(orv_task_set_progress(task.get(), &ThrowingReport, nullptr), ORV_OK);
  EXPECT_EQ(orv_task_start(task.get(), config), ORV_FAILED);
  char text[256];
  ASSERT_EQ(orv_task_error_message(task.get(), text, sizeof text, nullptr), ORV_OK);
  // Searches for the text instead of comparing, so the message may carry more around the
  // exception's own words.
  EXPECT_NE(std::string(text).find("the host's callback broke"), std::string::npos) << text;
  ASSERT_EQ(orv_task_error_code(task.get(), text, sizeof text, nullptr), ORV_OK);
  EXPECT_STRNE(text, "");
  // The failed start must not have completed the object from the parts already sent.
  EXPECT_FALSE(server->objectExists(kBucket, "clip.mp4"));
}

}  // namespace
