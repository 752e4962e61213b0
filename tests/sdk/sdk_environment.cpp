#include <gtest/gtest.h>

#include "oss/OssClient.h"

namespace {

// The client layer's global start, once before the first task and shut down
// after the last, as the library's start and stop do for a host.
class ClientLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { AlibabaCloud::OSS::InitializeSdk(); }
  void TearDown() override { AlibabaCloud::OSS::ShutdownSdk(); }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClientLayerEnvironment);

}  // namespace
