// Running out of memory inside a C call returns ORV_OUT_OF_MEMORY instead of
// letting std::bad_alloc into a C caller, and leaves the task usable. Every
// allocation of each call fails in turn.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "support/failing_allocator.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "sdk/task_configs.h"

namespace {

// Runs `call` with its nth allocation failing, n = 0, 1, ... until it gets
// through; each failure must be ORV_OUT_OF_MEMORY and pass `check`.
// Returns the result of the call that got through.
int32_t FailEachAllocation(const std::function<int32_t()>& call, const std::function<void()>& check) {
  for (long n = 0; n < 100000; ++n) {
    orvtest::failAllocationAfter(n);
    const int32_t result = call();
    const bool failed = orvtest::disarmAllocationFailure();
    if (!failed) return result;
    EXPECT_EQ(result, ORV_OUT_OF_MEMORY) << "allocation " << n;
    check();
    if (::testing::Test::HasFailure()) return result;
  }
  ADD_FAILURE() << "the call never got through";
  return ORV_INTERNAL_ERROR;
}

TEST(CInterfaceOutOfMemory, CreateReturnsTheCodeAndNoHandle) {
  for (auto create : {orv_upload_create, orv_log_upload_create, orv_download_create, orv_tool_upload_create,
                      orv_live_upload_create}) {
    orv_task* task = reinterpret_cast<orv_task*>(1);
    const int32_t result =
        FailEachAllocation([&] { return create(&task); }, [&] { EXPECT_EQ(task, nullptr); });
    EXPECT_EQ(result, ORV_OK);
    EXPECT_EQ(orv_task_destroy(task), ORV_OK);
  }
}

TEST(CInterfaceOutOfMemory, StartAndErrorQueryLeaveTheTaskUsable) {
  ASSERT_EQ(orv_library_start(), ORV_OK);
  orv_task* task = nullptr;
  ASSERT_EQ(orv_upload_create(&task), ORV_OK);
  orv_config config;
  std::memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.access_key_id = "id";
  config.access_key_secret = "secret";
  config.security_token = "token";
  config.endpoint = orvtest::kClosedEndpoint;
  config.bucket = "test-bucket";
  config.object_key = "clip.mp4";
  config.file_path = "/nonexistent/clip.mp4";
  config.limit_speed_kib = 100;

  // A pending stop ends each start before the network; the start still
  // builds its limiter, client and request first.
  const int32_t result = FailEachAllocation(
      [&] {
        orv_task_stop(task);
        return orv_task_start(task, &config);
      },
      [&] {
        EXPECT_EQ(orv_task_set_traffic_limit(task, 7), ORV_OK);
        EXPECT_EQ(orv_task_reset(task), ORV_OK);
      });
  EXPECT_EQ(result, ORV_STOPPED);

  char text[64];
  EXPECT_EQ(
      FailEachAllocation([&] { return orv_task_error_message(task, text, sizeof text, nullptr); }, [] {}),
      ORV_OK);
  EXPECT_EQ(orv_task_destroy(task), ORV_OK);
  EXPECT_EQ(orv_library_stop(), ORV_OK);
}

}  // namespace
