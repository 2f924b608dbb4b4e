/*
 * Tests the signature chain, the publisher match and the error-code list. The fixture writes a
 * small unsigned file and sets the test maker's root as the anchor; a test that needs a signature
 * adds it with SignFile. GetCANameChain returns true for failure, so EXPECT_FALSE on it marks the
 * good case throughout.
 */
#include "nelvoutils/crypt_utils.h"

#include <gtest/gtest.h>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/code_signature.h"
#include "testbed/signing/signing.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using testsupport::LogCapture;

class CryptUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
    testsupport::WriteFile(file_, "a downloaded tool\n");
  }
  // The anchor path is kept outside the fixture, so the one set for a test must not stay in force
  // for later tests.
  void TearDown() override { platform::SetCodeSigningAnchorPath(""); }

  testsupport::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  std::string file_ = dir_ / "tool";
};

TEST_F(CryptUtilsTest, ASignedFileGivesItsChainLeafFirst) {
  testbed::SignFile(file_, testbed::MakerIdentity());
  // Starts with text in it to show that the old content is dropped, not appended to.
  std::string chain = "stale";
  EXPECT_FALSE(CryptUtils::GetCANameChain(file_, chain));
  EXPECT_EQ(chain,
            "Developer ID Application: Talvo Systems, Inc. (TVD8Q2){|}Talvo Test Code Signing "
            "CA{|}Talvo Test Root CA");
  EXPECT_TRUE(CryptUtils::IsMakerPublisher(chain));

  // Appending goes on after the separator.
  std::string appended = "earlier";
  CryptUtils::VerifyAndReadCANameChain(file_, appended);
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(appended.rfind("earlier{|}Developer ID Application:", 0), 0u);
}

TEST_F(CryptUtilsTest, UnsignedAndMissingFilesGiveNoChain) {
  LogCapture capture;
  std::string chain = "stale";
  EXPECT_TRUE(CryptUtils::GetCANameChain(file_, chain));
  EXPECT_EQ(chain, "");
  std::vector<std::string> errors = LogCapture::messagesAt(nelvo::kLogError);
  // Fatal on failure, because errors[0] is read below.
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix = "Certificate validation failed. CodeSign verify output: ";
  ASSERT_EQ(errors[0].rfind(prefix, 0), 0u);
  const std::string output = errors[0].substr(prefix.size());
  EXPECT_NE(output.find("no signature"), std::string::npos);
  // Equal to its own lower-case form, which shows that the path and the reason were both lowered.
  EXPECT_EQ(output, StringUtils::ToLower(output));

  // Drops the unsigned file's error, so that the empty log below speaks for the missing file
  // alone.
  LogCapture::clear();
  EXPECT_TRUE(CryptUtils::GetCANameChain(dir_ / "missing", chain));
  EXPECT_TRUE(LogCapture::lines().empty());
}

// The file and its signature stay the same while the anchor changes: another root, then a path
// where no file was written, then the right root. The last step shows that the refusals came from
// the anchor and not from a bad signature.
TEST_F(CryptUtilsTest, OnlyTheConfiguredAnchorIsTrusted) {
  testbed::SignFile(file_, testbed::MakerIdentity());
  std::string chain;
  platform::SetCodeSigningAnchorPath(testbed::OtherRootPath());
  EXPECT_TRUE(CryptUtils::GetCANameChain(file_, chain));
  platform::SetCodeSigningAnchorPath(dir_ / "no-anchor.pem");
  EXPECT_TRUE(CryptUtils::GetCANameChain(file_, chain));
  platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
  EXPECT_FALSE(CryptUtils::GetCANameChain(file_, chain));
}

TEST(CryptUtilsPublisherTest, MakerNamesAreFoundWithoutCaseCommasOrFullStops) {
  EXPECT_TRUE(CryptUtils::IsMakerPublisher("Developer ID Application: TALVO Systems, Inc. (X)"));
  EXPECT_TRUE(CryptUtils::IsMakerPublisher("Developer ID Application: Talvo Systems Incorporated"));
  EXPECT_TRUE(CryptUtils::IsMakerPublisher("x{|}Talvo, Inc.{|}y"));
  // Without the space between the words no table entry is found, as only commas and full stops are
  // removed.
  EXPECT_FALSE(CryptUtils::IsMakerPublisher("Developer ID Application: TalvoSystems Inc"));
  EXPECT_FALSE(CryptUtils::IsMakerPublisher("Developer ID Application: Someone Else Ltd"));
  EXPECT_FALSE(CryptUtils::IsMakerPublisher(""));
}

// The second call takes the branch for a list that already has an entry, which puts the comma
// after the new one.
TEST(CryptUtilsPublisherTest, ErrorCodesArePrependedLatestFirst) {
  std::string list;
  PrependErrorCode("G", 5, list);
  EXPECT_EQ(list, "G:5");
  PrependErrorCode("PS", 3, list);
  EXPECT_EQ(list, "PS:3,G:5");
}

}  // namespace
