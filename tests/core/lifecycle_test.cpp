/*
 * Checks how StartOssSDK and StopOssSDK build and tear down the lock table and its callbacks
 * around the client layer. Most tests replace the services underneath with recording functions,
 * which write one word per call to a global recorder, so a whole start or stop compares as a list.
 * The locking callback is tested on the real mutexes of the table. The last lifecycle test uses
 * the real services, and the file ends with the fixed members of the library's info class.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/sdk_lifecycle.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "oss/OssClient.h"

namespace {

// Records every service call as one word, so a test compares the whole
// sequence of a start or stop against the order it must keep.
struct Recorder {
  std::vector<std::string> calls;
  // What the fake lock count service answers; tests change it before a start to get another table
  // size or none.
  int lock_count = 3;
  bool fail_allocation = false;
  // Remembered so that the release can be checked to receive the very block that was allocated.
  void* last_block = nullptr;
};
// The services are plain functions without a context argument, so they find the current test's
// recorder here. It must be set whenever a start or stop runs with these services.
Recorder* g_recorder = nullptr;

int RecordNumLocks() {
  g_recorder->calls.push_back("num_locks");
  return g_recorder->lock_count;
}
// Tells the expected callback, a foreign one and null apart, so registering the wrong function
// shows up as a different word.
void RecordSetId(orv::LockIdCallback callback) {
  g_recorder->calls.push_back(callback == &orv::LockThreadId ? "set_id"
                              : callback                     ? "set_id:other"
                                                             : "clear_id");
}
void RecordSetLocking(orv::LockingCallback callback) {
  g_recorder->calls.push_back(callback == &orv::LockTableCallback ? "set_locking"
                              : callback                          ? "set_locking:other"
                                                                  : "clear_locking");
}
// Records the number of mutexes and not the bytes, so the expected text is the same on platforms
// with other mutex sizes: room for three gives "allocate:3".
void* RecordAllocate(size_t size) {
  g_recorder->calls.push_back("allocate:" + std::to_string(size / sizeof(pthread_mutex_t)));
  if (g_recorder->fail_allocation) return nullptr;
  g_recorder->last_block = std::malloc(size);
  return g_recorder->last_block;
}
void RecordRelease(void* memory) {
  g_recorder->calls.push_back(memory == g_recorder->last_block ? "release" : "release:other");
  std::free(memory);
}
void RecordSdkStart() { g_recorder->calls.push_back("sdk_start"); }
void RecordSdkStop() { g_recorder->calls.push_back("sdk_stop"); }

// Filled by position, so the order must follow the members of LifecycleServices.
const orv::LifecycleServices kRecorded = {&RecordNumLocks, &RecordSetId,   &RecordSetLocking,
                                          &RecordAllocate, &RecordRelease, &RecordSdkStart,
                                          &RecordSdkStop};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder_;
    orv::SetLifecycleServicesForTesting(&kRecorded);
  }
  // The stop runs while the recording services and the recorder are still in place: a table a test
  // left behind goes back through RecordRelease, and that function still needs g_recorder.
  void TearDown() override {
    StopOssSDK();
    orv::SetLifecycleServicesForTesting(nullptr);
    g_recorder = nullptr;
  }
  // Hands over the calls and leaves the list empty, so each check sees just the calls since the
  // last one.
  std::vector<std::string> Take() {
    std::vector<std::string> calls;
    calls.swap(recorder_.calls);
    return calls;
  }
  Recorder recorder_;
};

using Calls = std::vector<std::string>;

TEST_F(LifecycleTest, StepsKeepTheirOrderOverEveryCallSequence) {
  // The table exists before the callbacks that use it are registered, and both are in place before
  // the client layer starts.
  const Calls kStart = {"num_locks", "allocate:3", "set_id", "set_locking", "sdk_start"};
  // The reverse: the client layer stops first, and the callbacks are cleared before the release,
  // so no callback can reach freed mutexes.
  const Calls kStop = {"sdk_stop", "clear_id", "clear_locking", "release"};
  struct Case {
    const char* label;
    std::vector<char> sequence;  // 's' start, 't' stop
    std::vector<Calls> expected;
  };
  // One expected list per call. In the sequence start, start, stop, the second start gives just
  // "sdk_start", and the one stop takes everything down. A stop without a table still stops the
  // client layer.
  const Case cases[] = {
      {"start, stop", {'s', 't'}, {kStart, kStop}},
      {"stop without start", {'t'}, {{"sdk_stop"}}},
      {"second stop", {'s', 't', 't'}, {kStart, kStop, {"sdk_stop"}}},
      {"second start keeps the table", {'s', 's', 't'}, {kStart, {"sdk_start"}, kStop}},
      {"start, stop, start builds afresh", {'s', 't', 's', 't'}, {kStart, kStop, kStart, kStop}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.sequence.size(); ++i) {
      if (c.sequence[i] == 's') {
        StartOssSDK();
      } else {
        StopOssSDK();
      }
      EXPECT_EQ(Take(), c.expected[i]) << c.label << ", call " << i;
    }
    EXPECT_EQ(orv::LockTableForTesting(), nullptr) << c.label;
  }
}

TEST_F(LifecycleTest, WithoutATableNoCallbackIsRegisteredAndTheSdkStillStarts) {
  struct Case {
    const char* label;
    int lock_count;
    bool fail_allocation;
    Calls start;
  };
  // With a count of zero or less no allocation is even tried. In all three cases the stop has no
  // callbacks to clear and no block to release.
  const Case cases[] = {
      {"allocation fails", 4, true, {"num_locks", "allocate:4", "sdk_start"}},
      {"no locks declared", 0, false, {"num_locks", "sdk_start"}},
      {"negative count", -1, false, {"num_locks", "sdk_start"}},
  };
  for (const Case& c : cases) {
    recorder_.lock_count = c.lock_count;
    recorder_.fail_allocation = c.fail_allocation;
    StartOssSDK();
    EXPECT_EQ(Take(), c.start) << c.label;
    EXPECT_EQ(orv::LockTableForTesting(), nullptr) << c.label;
    StopOssSDK();
    EXPECT_EQ(Take(), Calls{"sdk_stop"}) << c.label;
  }
  // A later start with memory available builds the table after all.
  recorder_.lock_count = 2;
  recorder_.fail_allocation = false;
  StartOssSDK();
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments. The
  // table built here is released by the fixture's teardown.
  EXPECT_EQ(Take(), (Calls{"num_locks", "allocate:2", "set_id", "set_locking", "sdk_start"}));
  EXPECT_EQ(orv::LockCountForTesting(), 2);
}

// Tries the mutex from a second thread, because a recursive mutex would let its owner in again and
// look free. If the try succeeds, the probe unlocks in the same thread, leaving the mutex as it
// was.
bool LockedElsewhere(pthread_mutex_t* mutex) {
  int result = 0;
  std::thread probe([&] {
    result = pthread_mutex_trylock(mutex);
    if (result == 0) pthread_mutex_unlock(mutex);
  });
  probe.join();
  return result == EBUSY;
}

TEST_F(LifecycleTest, LockingCallbackLocksAndUnlocksTheIndexedMutex) {
  recorder_.lock_count = 4;
  StartOssSDK();
  pthread_mutex_t* table = orv::LockTableForTesting();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(orv::LockCountForTesting(), 4);
  const int kLockFlag = 1, kUnlockFlag = 2, kReadFlag = 4, kWriteFlag = 8;
  struct Case {
    int mode;
    bool locks;
  };
  // The lock bit alone decides; the read and write bits change nothing. The modes are 1 + 4 = 5, 1
  // + 8 = 9 and 1 for locking, and 2 + 4 = 6 for unlocking.
  const Case cases[] = {{kLockFlag | kReadFlag, true},
                        {kLockFlag | kWriteFlag, true},
                        {kLockFlag, true},
                        {kUnlockFlag | kReadFlag, false}};
  for (const Case& c : cases) {
    // The first and last entries of the table of four, so an index that is off by one shows up at
    // either end.
    for (int index : {0, 3}) {
      if (c.locks) {
        orv::LockTableCallback(c.mode, index, __FILE__, __LINE__);
        EXPECT_TRUE(LockedElsewhere(&table[index])) << "mode " << c.mode << " index " << index;
        EXPECT_FALSE(LockedElsewhere(&table[index == 0 ? 3 : 0])) << "only the indexed mutex";
        orv::LockTableCallback(kUnlockFlag, index, __FILE__, __LINE__);
        EXPECT_FALSE(LockedElsewhere(&table[index])) << "mode " << c.mode << " index " << index;
      } else {
        // Locked directly, so that the unlocking below is the callback's work alone. The null file
        // name shows that the callback must do without one.
        pthread_mutex_lock(&table[index]);
        orv::LockTableCallback(c.mode, index, nullptr, 0);
        EXPECT_FALSE(LockedElsewhere(&table[index])) << "mode " << c.mode << " index " << index;
      }
    }
  }
}

TEST(LockThreadId, IdentifiesTheCallingThread) {
  unsigned long mine = orv::LockThreadId();
  unsigned long other = 0;
  // The calling thread is alive throughout, so the two ids can't be one reused id.
  std::thread([&] { other = orv::LockThreadId(); }).join();
  EXPECT_EQ(mine, static_cast<unsigned long>(pthread_self()));
  EXPECT_EQ(mine, orv::LockThreadId());
  EXPECT_NE(mine, other);
}

// With the real services: OpenSSL 3 declares one lock and ignores the
// callbacks; the client layer starts and stops with the library.
TEST(LifecycleWithRealServices, StartsAndStopsTheClientLayer) {
  // The real layer is global to the process, so the test makes sense only if nothing before it
  // left the layer running.
  ASSERT_FALSE(AlibabaCloud::OSS::IsSdkInitialized());
  StopOssSDK();
  EXPECT_FALSE(AlibabaCloud::OSS::IsSdkInitialized());
  // The second round shows that a full stop leaves nothing that hinders another start.
  for (int round = 0; round < 2; ++round) {
    StartOssSDK();
    EXPECT_TRUE(AlibabaCloud::OSS::IsSdkInitialized()) << "round " << round;
    EXPECT_NE(orv::LockTableForTesting(), nullptr);
    // The number of locks is up to the OpenSSL version in use, so only a lower bound is checked.
    EXPECT_GE(orv::LockCountForTesting(), 1);
    StartOssSDK();
    EXPECT_TRUE(AlibabaCloud::OSS::IsSdkInitialized());
    StopOssSDK();
    EXPECT_FALSE(AlibabaCloud::OSS::IsSdkInitialized());
    EXPECT_EQ(orv::LockTableForTesting(), nullptr);
    EXPECT_EQ(orv::LockCountForTesting(), 0);
  }
}

TEST(LibraryInfo, FixedMembersDoNothing) {
  EXPECT_EQ(fnOrvMediaUploadSDK(), 42);
  EXPECT_EQ(nOrvMediaUploadSDK, 0);
  OrvMediaUploadSDK sdk;
  sdk.init("endpoint", std::string(1000, 'x'), "");
  OrvMediaUploadSDK other;
  sdk = other;
  sdk = std::move(other);
  EXPECT_EQ(nOrvMediaUploadSDK, 0);
  // An empty class has size 1 in C++; a data member or a virtual function would make it larger.
  EXPECT_EQ(sizeof(OrvMediaUploadSDK), 1u) << "no data members";
}

}  // namespace
