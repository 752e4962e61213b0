/*
 * Checks how the end of a transfer becomes what the host sees: a success flag and message are
 * reduced to a result code, and a client-layer error is copied into a record. Both functions are
 * called directly on literal values, so no task, server or network takes part.
 */
#include "sdk/task_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TaskOutcomeTest, OnlyTheExactCredentialMessagesMeanRejectedCredentials) {
  struct Case {
    bool success;
    std::string message;
    int32_t result;
  };
  // Matching covers the whole string and is case-sensitive: a dropped full stop, a leading or
  // trailing space, or a trailing newline turns -5 into -4. A failure without a message is -4 too.
  const Case cases[] = {
      {true, "", 0},
      // A success flag wins whatever text came with it.
      {true, "The security token you provided is invalid.", 0},
      {false, "The security token you provided has expired.", -5},
      {false, "The OSS Access Key Id you provided does not exist in our records.", -5},
      {false, "The security token you provided is invalid.", -5},
      {false, "The security token you provided is invalid", -4},
      {false, "The security token you provided is invalid. ", -4},
      {false, "the security token you provided is invalid.", -4},
      {false, "THE SECURITY TOKEN YOU PROVIDED HAS EXPIRED.", -4},
      {false, " The OSS Access Key Id you provided does not exist in our records.", -4},
      {false, "The OSS Access Key Id you provided does not exist in our records.\n", -4},
      {false, "The request signature we calculated does not match the signature you provided.", -4},
      {false, "Disable all requests by upper.", -4},
      {false, "", -4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orv::sdk::ResultOf(c.success, c.message), c.result)
        << "success " << c.success << " message '" << c.message << "'";
  }
}

TEST(TaskOutcomeTest, ErrorRecordKeepsAllFourTexts) {
  // Four different texts, so two swapped fields would fail the checks.
  const AlibabaCloud::OSS::OssError error("NoSuchKey", "The specified key does not exist.", "req-1",
                                          "host-1");
  const OrvOssErrorRecord record = orv::sdk::ErrorRecordOf(error);
  EXPECT_EQ(record.code, "NoSuchKey");
  EXPECT_EQ(record.message, "The specified key does not exist.");
  EXPECT_EQ(record.requestId, "req-1");
  EXPECT_EQ(record.hostId, "host-1");
}

}  // namespace
