/*
 * Checks that device identifiers are joined from the hashed serial number and the console user's
 * hash, kept per kind until they are reset, and compared with case counting. The fixture points
 * the platform at a temporary root with a fixed machine-id, and a double answers the user's hash.
 * Changing that hash and watching its call count tells a kept identifier from a newly built one.
 * The library context is asked before and after the transport services are installed.
 */
#include "signin/transport/device_identifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "platform/host_root.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/transport/transport_setup.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

// Answers the console user's hash and counts how often it is asked.
class UserHashDouble : public OSUtils::Double {
 public:
  // Installed from construction to destruction. As a fixture member it is in place before SetUp
  // and goes only after TearDown.
  UserHashDouble() { OSUtils::SetDoubleForTesting(this); }
  ~UserHashDouble() override { OSUtils::SetDoubleForTesting(nullptr); }

  int32_t GetOsUserIdHash(std::string& text) override {
    ++calls;
    text = hash;
    return 0;
  }
  int32_t GetMachineName(std::string& text) override {
    text = "machine";
    return 0;
  }
  int32_t ReadSyncAuthPreference(bool& flag) override {
    flag = false;
    return 1;
  }
  int32_t DetectVirtualEnvironment(bool& flag) override {
    flag = false;
    return 0;
  }
  int32_t CreateUuid(std::string&) override { return 1; }

  std::atomic<int> calls{0};
  std::string hash = std::string(64, 'a');
};

class DeviceIdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(root_ / "etc/machine-id", "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    platform::SetRootForTesting(root_.path());
    // The serial number's hash is taken last, with the temporary root already in force.
    ASSERT_EQ(OSUtils::GetHashedSerialNumber(serial_), 0);
  }
  void TearDown() override { platform::SetRootForTesting(""); }

  std::string Identifier(int32_t kind) {
    std::string text;
    EXPECT_EQ(GetDeviceIdentifier(kind, text), 0);
    return text;
  }

  testsupport::TempDir root_;
  UserHashDouble user_;
  std::string serial_;
};

TEST_F(DeviceIdentifierTest, KindsJoinTheirDigestsAndAreKeptPerKind) {
  ASSERT_TRUE(std::regex_match(serial_, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(Identifier(0), serial_);
  EXPECT_EQ(Identifier(7), serial_);  // any other kind is the device's
  EXPECT_EQ(Identifier(2), user_.hash);
  EXPECT_EQ(Identifier(1), serial_ + "-" + user_.hash);
  // The kinds used below have been asked by now, so a higher count later can only come from a new
  // lookup.
  const int asked = user_.calls.load();

  // Kept: a changed user is not seen until the identifiers are reset.
  user_.hash = std::string(64, 'b');
  EXPECT_EQ(Identifier(2), std::string(64, 'a'));
  EXPECT_EQ(Identifier(1), serial_ + "-" + std::string(64, 'a'));
  EXPECT_EQ(user_.calls.load(), asked);

  EXPECT_EQ(ResetDeviceIdentifiers(), 0);
  EXPECT_EQ(Identifier(2), user_.hash);
  EXPECT_EQ(Identifier(1), serial_ + "-" + user_.hash);
  EXPECT_EQ(Identifier(0), serial_);
  EXPECT_GT(user_.calls.load(), asked);
}

TEST_F(DeviceIdentifierTest, TheLibraryContextAsksThroughTheInstalledSource) {
  EXPECT_EQ(KvlLibContext::GetInstance()->GetDeviceId(), "");
  InstallTransportServices();
  EXPECT_EQ(KvlLibContext::GetInstance()->GetDeviceId(), serial_);
}

TEST_F(DeviceIdentifierTest, ComparingBuildsTheTextFirstAndCountsCase) {
  DeviceIdentifierForUser user(
      std::make_unique<DeviceIdentifierForDevice>(std::make_unique<DeviceIdentifierImpl>()));
  // Starts as true so that the mismatch below proves the call writes false.
  bool same = true;
  std::string upper = serial_ + "-" + user_.hash;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Case alone makes the texts differ: the user's 64 'a' become 64 'A', even if the serial's
  // digest held digits only. A mismatch returns 1.
  EXPECT_EQ(user.IsSameIdentifier(upper, same), 1);
  EXPECT_FALSE(same);
  EXPECT_EQ(user.IsSameIdentifier(serial_ + "-" + user_.hash, same), 0);
  EXPECT_TRUE(same);

  DeviceIdentifierImpl plain;
  EXPECT_EQ(plain.IsSameIdentifier("", same), 1);  // an empty identifier matches nothing
  EXPECT_FALSE(same);
}

}  // namespace
}  // namespace talvo::kvl::internal
