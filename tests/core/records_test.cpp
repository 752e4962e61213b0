/*
 * Checks how three plain records behave when built, copied, moved and destroyed: a transfer
 * configuration, a progress report, and a progress handler paired with a context pointer. The
 * configuration tests reach the strings through a table of member pointers, so filling, emptying
 * and comparing them are loops, while the numbers are named one by one. Expected values come from
 * a filled record that the copy and move tests keep untouched beside the one they act on. The
 * handler tests instead count the owners of a shared pointer captured in the handler, so a leaked
 * or lost target shows as a wrong count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "orvmediaupload/OrvMediaUpload.h"

namespace {

using StringField = std::string OrvUploadConfig::*;

// The name labels failures and is also the key that the validity cases match against, so the
// spelling in both tables must agree.
struct NamedField {
  const char* name;
  StringField field;
};

// Every string member, for checks that must hold for all of them.
const NamedField kStringFields[] = {
    {"accessKeyId", &OrvUploadConfig::accessKeyId},
    {"accessKeySecret", &OrvUploadConfig::accessKeySecret},
    {"endpoint", &OrvUploadConfig::endpoint},
    {"bucket", &OrvUploadConfig::bucket},
    {"securityToken", &OrvUploadConfig::securityToken},
    {"objectKey", &OrvUploadConfig::objectKey},
    {"filePath", &OrvUploadConfig::filePath},
    {"reservedText1", &OrvUploadConfig::reservedText1},
    {"checkpointDir", &OrvUploadConfig::checkpointDir},
    {"downloadFilePath", &OrvUploadConfig::downloadFilePath},
    {"stsRegion", &OrvUploadConfig::stsRegion},
    {"reservedText2", &OrvUploadConfig::reservedText2},
};

// Each string contains its own field's name, such as "value of bucket", and the numbers all differ
// from one another and from the defaults. A member that is skipped or swapped with another in a
// copy therefore cannot compare equal by chance.
OrvUploadConfig FilledConfig() {
  OrvUploadConfig config;
  for (const NamedField& f : kStringFields) config.*(f.field) = std::string("value of ") + f.name;
  config.limitSpeed = -5;
  config.threadNum = 9;
  // Too large for 32 bits, so a copy through a narrower type would change it.
  config.partSize = 123456789012LL;
  config.reservedValue1 = 11;
  config.reservedValue2 = -12;
  config.reservedValue3 = 13;
  config.reservedValue4 = 14;
  return config;
}

// Uses EXPECT rather than ASSERT, so one run reports all the members that differ. A new number has
// to be added here and in FilledConfig to be covered.
void ExpectSameRecord(const OrvUploadConfig& actual, const OrvUploadConfig& expected) {
  for (const NamedField& f : kStringFields) EXPECT_EQ(actual.*(f.field), expected.*(f.field)) << f.name;
  EXPECT_EQ(actual.limitSpeed, expected.limitSpeed);
  EXPECT_EQ(actual.threadNum, expected.threadNum);
  EXPECT_EQ(actual.partSize, expected.partSize);
  EXPECT_EQ(actual.reservedValue1, expected.reservedValue1);
  EXPECT_EQ(actual.reservedValue2, expected.reservedValue2);
  EXPECT_EQ(actual.reservedValue3, expected.reservedValue3);
  EXPECT_EQ(actual.reservedValue4, expected.reservedValue4);
}

// Needs an untouched original, because the source has already been changed by the move. The
// standard leaves a moved-from std::string valid but unspecified, so the emptiness required here
// is a stricter promise made by the record itself.
void ExpectMovedFrom(const OrvUploadConfig& source, const OrvUploadConfig& original) {
  for (const NamedField& f : kStringFields) EXPECT_TRUE((source.*(f.field)).empty()) << f.name;
  EXPECT_EQ(source.limitSpeed, original.limitSpeed);
  EXPECT_EQ(source.threadNum, original.threadNum);
  EXPECT_EQ(source.partSize, original.partSize);
  EXPECT_EQ(source.reservedValue1, original.reservedValue1);
  EXPECT_EQ(source.reservedValue4, original.reservedValue4);
}

TEST(UploadConfig, DefaultsAreEmptyStringsAndStandardTuning) {
  OrvUploadConfig config;
  for (const NamedField& f : kStringFields) EXPECT_TRUE((config.*(f.field)).empty()) << f.name;
  EXPECT_EQ(config.limitSpeed, 0);
  EXPECT_EQ(config.threadNum, 3);
  EXPECT_EQ(config.partSize, 8388608);
  EXPECT_EQ(config.reservedValue1, 0);
  EXPECT_EQ(config.reservedValue2, 0);
  EXPECT_EQ(config.reservedValue3, 0);
  EXPECT_EQ(config.reservedValue4, 0);
  EXPECT_FALSE(config.isUploadConfigValid());
  EXPECT_FALSE(config.isDownloadConfigValid());
}

// One field left empty at a time: which of the two tests still pass.
TEST(UploadConfig, ValidityTestsNameTheirOwnFields) {
  // A null name is the baseline row with nothing emptied. A misspelt name would match no field and
  // leave the record complete, which a row expecting true twice would not notice.
  struct Case {
    const char* emptied;
    bool upload_valid;
    bool download_valid;
  };
  // Five fields are needed by both tests, filePath and securityToken only for upload,
  // checkpointDir and downloadFilePath only for download, and the last three by neither.
  const Case cases[] = {
      {nullptr, true, true},
      {"accessKeyId", false, false},
      {"accessKeySecret", false, false},
      {"endpoint", false, false},
      {"bucket", false, false},
      {"objectKey", false, false},
      {"filePath", false, true},
      {"securityToken", false, true},
      {"checkpointDir", true, false},
      {"downloadFilePath", true, false},
      {"reservedText1", true, true},
      {"stsRegion", true, true},
      {"reservedText2", true, true},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so an earlier case's emptied field does not carry over.
    OrvUploadConfig config = FilledConfig();
    for (const NamedField& f : kStringFields) {
      // The null test must come first, since building a std::string from a null pointer is
      // undefined.
      if (c.emptied != nullptr && std::string(c.emptied) == f.name) (config.*(f.field)).clear();
    }
    const char* label = c.emptied ? c.emptied : "(none)";
    EXPECT_EQ(config.isUploadConfigValid(), c.upload_valid) << "emptied " << label;
    EXPECT_EQ(config.isDownloadConfigValid(), c.download_valid) << "emptied " << label;
  }
}

TEST(UploadConfig, BlankAndOddTextCountsAsPresent) {
  // The last text is a single zero byte: its size is 1, but a check based on C string length would
  // take it for empty.
  for (const std::string& text : {std::string(" "), std::string("\t"), std::string(1, '\0')}) {
    OrvUploadConfig config;
    for (const NamedField& f : kStringFields) config.*(f.field) = text;
    EXPECT_TRUE(config.isUploadConfigValid()) << "size " << text.size();
    EXPECT_TRUE(config.isDownloadConfigValid()) << "size " << text.size();
  }
}

TEST(UploadConfig, CopiesCarryEveryMember) {
  const OrvUploadConfig original = FilledConfig();
  OrvUploadConfig constructed(original);
  ExpectSameRecord(constructed, original);
  // Declared first and assigned on its own line; joined into one declaration, this would run the
  // copy constructor again instead of the assignment operator.
  OrvUploadConfig assigned;
  assigned = original;
  ExpectSameRecord(assigned, original);
  // Compares with a freshly built record, to show that copying did not alter the source.
  ExpectSameRecord(original, FilledConfig());
}

TEST(UploadConfig, MovesEmptyTheSourceStringsAndLeaveItsNumbers) {
  const OrvUploadConfig original = FilledConfig();
  OrvUploadConfig source = original;
  OrvUploadConfig constructed(std::move(source));
  ExpectSameRecord(constructed, original);
  ExpectMovedFrom(source, original);

  OrvUploadConfig second = original;
  OrvUploadConfig assigned;
  // Gives the target old content to lose. A move written as a swap would leave "replaced" in
  // second.accessKeyId and fail the emptiness check below.
  assigned.accessKeyId = "replaced";
  assigned = std::move(second);
  ExpectSameRecord(assigned, original);
  ExpectMovedFrom(second, original);
}

TEST(UploadConfig, SelfAssignmentChangesNothing) {
  const OrvUploadConfig original = FilledConfig();
  OrvUploadConfig config = original;
  OrvUploadConfig& alias = config;
  config = alias;
  ExpectSameRecord(config, original);
  // A move that takes the strings and then clears its source would wipe the record here, as both
  // are one object.
  config = std::move(alias);
  ExpectSameRecord(config, original);
}

TEST(UploadPrgInfo, StartsAtZeroAndCopiesAllFive) {
  OrvUploadPrgInfo zero;
  EXPECT_EQ(zero.transferredSize, 0);
  EXPECT_EQ(zero.totalSize, 0);
  EXPECT_EQ(zero.remainingTime, 0);
  EXPECT_EQ(zero.speed, 0);
  EXPECT_EQ(zero.progress, 0.0f);

  OrvUploadPrgInfo report;
  report.transferredSize = 5;
  report.totalSize = 10;
  report.remainingTime = 3;
  report.speed = 7;
  // One half is exact in binary floating point, so comparing with EXPECT_EQ is sound.
  report.progress = 0.5f;
  OrvUploadPrgInfo copied(report);
  OrvUploadPrgInfo assigned;
  assigned = report;
  OrvUploadPrgInfo moved;
  // The values pass through the copy constructor and then the move assignment, so checking the end
  // of the chain covers both.
  moved = std::move(copied);
  for (const OrvUploadPrgInfo* r : {&assigned, &moved}) {
    EXPECT_EQ(r->transferredSize, 5);
    EXPECT_EQ(r->totalSize, 10);
    EXPECT_EQ(r->remainingTime, 3);
    EXPECT_EQ(r->speed, 7);
    EXPECT_EQ(r->progress, 0.5f);
  }
}

// A handler whose captured state shows how many copies of the target live.
OrvMediaUploadProgress CountedHandler(const std::shared_ptr<int>& token, void* userData) {
  OrvMediaUploadProgress progress;
  // The lambda holds its own reference to the token, so each live copy of the handler adds one to
  // the use count, and each call adds one to the integer.
  progress.handler = [token](const OrvUploadPrgInfo&, void*) { ++*token; };
  progress.userData = userData;
  return progress;
}

TEST(MediaUploadProgress, DefaultIsEmptyWithNullContext) {
  OrvMediaUploadProgress progress;
  EXPECT_FALSE(progress.handler);
  EXPECT_EQ(progress.userData, nullptr);
}

TEST(MediaUploadProgress, CopyDuplicatesTheTarget) {
  int context = 0;
  auto token = std::make_shared<int>(0);
  OrvMediaUploadProgress source = CountedHandler(token, &context);
  // One owner is token, the other the handler in source. The later counts build on this 2, so a
  // wrong start ends the test.
  ASSERT_EQ(token.use_count(), 2);
  {
    OrvMediaUploadProgress copy(source);
    EXPECT_EQ(token.use_count(), 3);
    EXPECT_EQ(copy.userData, &context);
    copy.handler(OrvUploadPrgInfo(), copy.userData);
    EXPECT_EQ(*token, 1);
  }
  EXPECT_EQ(token.use_count(), 2);

  OrvMediaUploadProgress assigned;
  assigned = source;
  EXPECT_EQ(token.use_count(), 3);
  EXPECT_EQ(assigned.userData, &context);
  OrvMediaUploadProgress& same = assigned;
  // Releasing the old target before copying would lose it here; the count must stay at token,
  // source and assigned.
  assigned = same;
  EXPECT_EQ(token.use_count(), 3);
  ASSERT_TRUE(assigned.handler);
}

TEST(MediaUploadProgress, CopyOfEmptyHandlerStaysEmptyAndKeepsContext) {
  int context = 0;
  OrvMediaUploadProgress source;
  source.userData = &context;
  OrvMediaUploadProgress copy(source);
  EXPECT_FALSE(copy.handler);
  EXPECT_EQ(copy.userData, &context);
  auto token = std::make_shared<int>(0);
  // Starts with a live handler and a null context, so the assignment has to clear the one and
  // overwrite the other.
  OrvMediaUploadProgress assigned = CountedHandler(token, nullptr);
  assigned = source;
  EXPECT_FALSE(assigned.handler);
  EXPECT_EQ(assigned.userData, &context);
  EXPECT_EQ(token.use_count(), 1) << "the old target is released";
}

TEST(MediaUploadProgress, MoveTakesTheTargetAndLeavesTheContext) {
  int context = 0;
  auto token = std::make_shared<int>(0);
  OrvMediaUploadProgress source = CountedHandler(token, &context);
  OrvMediaUploadProgress moved(std::move(source));
  EXPECT_FALSE(source.handler);
  EXPECT_EQ(source.userData, &context);
  EXPECT_TRUE(moved.handler);
  // Still token plus one handler: a move that really copied and kept the source's target would
  // give 3.
  EXPECT_EQ(token.use_count(), 2);

  OrvMediaUploadProgress target;
  target = std::move(moved);
  EXPECT_FALSE(moved.handler);
  EXPECT_EQ(moved.userData, &context);
  EXPECT_EQ(target.userData, &context);
  EXPECT_EQ(token.use_count(), 2);

  OrvMediaUploadProgress& alias = target;
  target = std::move(alias);
  EXPECT_TRUE(target.handler) << "moving onto itself keeps the target";
  EXPECT_EQ(token.use_count(), 2);
}

TEST(MediaUploadProgress, DestroyingTheRecordDestroysTheTarget) {
  auto token = std::make_shared<int>(0);
  { OrvMediaUploadProgress progress = CountedHandler(token, nullptr); }
  // The record died at the closing brace above, leaving token as the sole owner.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
