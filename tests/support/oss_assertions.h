#pragma once

// Asserting that a call to the service succeeded, and when it did not, saying
// why: the code and message the caller would have seen.
//
//   ASSERT_OSS_OK(client->ResumableUploadObject(request)) << "after the restart";
//
// Works for any outcome with isSuccess() and an error() carrying Code() and
// Message().

#include <gtest/gtest.h>

namespace orvtest {

template <typename Outcome>
::testing::AssertionResult OssSucceeded(const char* expression, const Outcome& outcome) {
  if (outcome.isSuccess()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed with " << outcome.error().Code() << ": "
                                       << outcome.error().Message();
}

}  // namespace orvtest

#define ASSERT_OSS_OK(outcome) ASSERT_PRED_FORMAT1(::orvtest::OssSucceeded, outcome)
#define EXPECT_OSS_OK(outcome) EXPECT_PRED_FORMAT1(::orvtest::OssSucceeded, outcome)
