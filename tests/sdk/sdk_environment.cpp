#include <gtest/gtest.h>

#include "orvmediaupload/OrvMediaUploadSDK.h"

namespace {

// Every test binary of the tasks runs as a host would: the library started
// once before the first task and stopped after the last.
class SdkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { StartOssSDK(); }
  void TearDown() override { StopOssSDK(); }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SdkEnvironment);

}  // namespace
