#include <gtest/gtest.h>

#include "orvmediaupload/OrvMediaUpload.h"

TEST(UploadConfig, MoveEmptiesStringsAndKeepsNumbers) {
  OrvUploadConfig source;
  source.accessKeyId = "id";
  source.reservedText2 = "r2";
  source.reservedValue3 = 7;
  OrvUploadConfig target(std::move(source));
  EXPECT_EQ(target.accessKeyId, "id");
  EXPECT_EQ(target.reservedText2, "r2");
  EXPECT_TRUE(source.accessKeyId.empty());
  EXPECT_TRUE(source.reservedText2.empty());
  EXPECT_EQ(source.threadNum, 3);
  EXPECT_EQ(source.reservedValue3, 7);
}
