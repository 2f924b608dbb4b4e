/*
 * Tests the byte layout, base64 round trip and peer comparison of the shared records. Most cases
 * start from one filled record, encode it and check bytes at literal offsets, so a moved field
 * fails even when encoder and decoder still agree with each other. Others feed the decoder wrong
 * sizes, bad base64, unterminated text and refused length bytes, to pin down what a receiver
 * accepts.
 */
#include "api/records/workflow_shared_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nelvoutils/base64.h"

namespace {

// Encodes any number of bytes, which a record's own `toBase64` cannot do, so wrong-sized input can
// be built.
std::string Base64Of(const uint8_t* bytes, size_t length) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(bytes, length, text);
  return text;
}

// Each field differs from its default, so one that is lost in coding shows up as a difference.
WorkflowSharedState Filled() {
  WorkflowSharedState record;
  record.state = 0x1706;
  record.uiAction = 8;
  record.quitStage = 4;
  record.exitCode = -206;
  record.retryFlag = 0;
  record.errorCodeText = "P206";
  record.errorDetail = "CDN_SERVER_ERROR";
  record.failedUrl = "https://a.example/x";
  record.quitConfirmed = 1;
  record.quitConfirmationShown = 1;
  record.tvdInstallPerformed = 0;
  record.installHelperLaunched = 0;
  record.tvdInstallPercent = 42.5f;
  record.screenId = 13;
  return record;
}

TEST(WorkflowSharedStateTest, StartsWithTheThreeFlagsSetAndEverythingElseZero) {
  const auto bytes = WorkflowSharedState().toBytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Offsets of the retry, install-performed and helper-launched flags, the only fields whose
    // default is not zero.
    const bool flag = i == 16 || i == 250 || i == 251;
    EXPECT_EQ(bytes[i], flag ? 1 : 0) << i;
  }
}

TEST(WorkflowSharedStateTest, LaysTheFieldsOutLittleEndianAtTheirOffsets) {
  const auto bytes = Filled().toBytes();
  ASSERT_EQ(bytes.size(), 264u);
  // 0x1706 has two different bytes, so a swapped byte order would be noticed.
  EXPECT_EQ(bytes[0], 0x06);
  EXPECT_EQ(bytes[1], 0x17);
  EXPECT_EQ(bytes[4], 8);
  EXPECT_EQ(bytes[8], 4);
  // -206 is 0xFFFFFF32, so its lowest byte comes first and its highest, 0xff, last.
  EXPECT_EQ(bytes[12], 0x32);  // -206
  EXPECT_EQ(bytes[15], 0xff);
  EXPECT_EQ(bytes[16], 0);
  // Reads up to the first zero, so this also checks that the text is terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[17])), "P206");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[117])), "CDN_SERVER_ERROR");
  EXPECT_EQ(bytes[224], 2 * 19);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[225])), "https://a.example/x");
  EXPECT_EQ(bytes[248], 1);
  EXPECT_EQ(bytes[249], 1);
  EXPECT_EQ(bytes[250], 0);
  EXPECT_EQ(bytes[251], 0);
  float percent = 0;
  // Reads the four bytes in the host's order, so this check expects a little-endian host.
  std::memcpy(&percent, &bytes[252], 4);
  EXPECT_EQ(percent, 42.5f);
  EXPECT_EQ(bytes[256], 13);
}

TEST(WorkflowSharedStateTest, RoundTripsThroughBase64OfTheExactLengths) {
  const WorkflowSharedState record = Filled();
  const std::string text = record.toBase64();
  EXPECT_EQ(text.size(), 352u);
  std::optional<WorkflowSharedState> back = WorkflowSharedState::fromBase64(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->sameForPeer(record));
  // Needs its own check because `sameForPeer` ignores the percent.
  EXPECT_EQ(back->tvdInstallPercent, 42.5f);
  EXPECT_EQ(back->toBytes(), record.toBytes());

  ProgressSharedState progress{3, 7, 64};
  EXPECT_EQ(progress.toBase64().size(), 16u);
  EXPECT_EQ(ProgressSharedState::fromBase64(progress.toBase64()), progress);
}

TEST(WorkflowSharedStateTest, RecordsOfAnyOtherSizeAreRefused) {
  const auto bytes = Filled().toBytes();
  // Empty, the progress record's size, and one byte short.
  for (size_t length : {size_t{0}, size_t{12}, size_t{263}}) {
    EXPECT_FALSE(WorkflowSharedState::fromBytes(bytes.data(), length)) << length;
    EXPECT_FALSE(WorkflowSharedState::fromBase64(Base64Of(bytes.data(), length))) << length;
  }
  // One byte too long for the large record; its first 13 and 11 bytes serve below as one over and
  // one under the progress record's 12.
  uint8_t longer[265] = {};
  EXPECT_FALSE(WorkflowSharedState::fromBase64(Base64Of(longer, sizeof longer)));
  EXPECT_FALSE(WorkflowSharedState::fromBase64("not base64!"));
  EXPECT_FALSE(ProgressSharedState::fromBase64(Base64Of(longer, 13)));
  EXPECT_FALSE(ProgressSharedState::fromBase64(Base64Of(longer, 11)));
}

TEST(WorkflowSharedStateTest, EmptyFailedUrlIsTwoZeroBytes) {
  WorkflowSharedState record = Filled();
  record.failedUrl.clear();
  const auto bytes = record.toBytes();
  EXPECT_EQ(bytes[224], 0);
  EXPECT_EQ(bytes[225], 0);
}

TEST(WorkflowSharedStateTest, TextsAreCutOnACharacterBoundaryAndEndWithAZero) {
  WorkflowSharedState record;
  // 98 bytes, then a two-byte character that would end at byte 100.
  record.errorDetail = std::string(98, 'a') + "\xC3\xA9" + "tail";
  record.errorCodeText = std::string(150, 'x');
  // The limit of 22 falls inside the three-byte character, so the whole character goes and 21
  // bytes remain.
  record.failedUrl = "https://example.test/" + std::string("\xE2\x82\xAC");  // 21 + 3 bytes
  const auto bytes = record.toBytes();
  // The limit of 99 would keep only the first half of the two-byte character, so the cut moves
  // back to 98 and a zero stands where the character began.
  EXPECT_EQ(bytes[117 + 98], 0);
  // Single-byte text fills all 99 usable bytes, leaving the area's last one as the zero.
  EXPECT_EQ(bytes[17 + 99], 0);
  EXPECT_EQ(bytes[224], 2 * 21);
  EXPECT_EQ(bytes[225 + 21], 0);
  std::optional<WorkflowSharedState> back = WorkflowSharedState::fromBytes(bytes.data(), 264);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->errorDetail, std::string(98, 'a'));
  EXPECT_EQ(back->errorCodeText, std::string(99, 'x'));
  EXPECT_EQ(back->failedUrl, "https://example.test/");

  // A limit inside the second character keeps only the first; text exactly as long as the limit is
  // returned whole.
  EXPECT_EQ(CutOnUtf8Boundary("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
  EXPECT_EQ(CutOnUtf8Boundary("abc", 3), "abc");
}

TEST(WorkflowSharedStateTest, AReceiverTakesOnlyInlineTextFromTheFailedUrlField) {
  auto bytes = Filled().toBytes();
  // A text area without its zero is read up to the area's last usable byte.
  std::memset(&bytes[117], 'd', 100);
  // 0x31 and 0xff are odd, and 2 * 23 is even but one byte over the maximum; each empties the URL
  // without refusing the record.
  for (uint8_t lengthByte : {uint8_t{0x31}, uint8_t{2 * 23}, uint8_t{0xff}}) {
    bytes[224] = lengthByte;
    std::optional<WorkflowSharedState> back = WorkflowSharedState::fromBytes(bytes.data(), 264);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->failedUrl, "") << int(lengthByte);
    EXPECT_EQ(back->errorDetail, std::string(99, 'd'));
  }
}

TEST(WorkflowSharedStateTest, ThePercentAloneIsNotAChangeForThePeer) {
  WorkflowSharedState a = Filled(), b = Filled();
  b.tvdInstallPercent = 99;
  EXPECT_TRUE(a.sameForPeer(b));
  b.failedUrl = "other";
  EXPECT_FALSE(a.sameForPeer(b));
  // Undoes the URL change, so that the next comparison depends on the one flag alone.
  b = a;
  b.installHelperLaunched = 1;
  EXPECT_FALSE(a.sameForPeer(b));
}

}  // namespace
