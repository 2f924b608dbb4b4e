/*
 * Feeds hand-made tokens to ParseDeviceToken and checks the claims, the return value and the log
 * records. A token of the wrong form fails silently, while an unreadable payload or claim leaves
 * exactly one error record.
 */
#include <gtest/gtest.h>

#include <string>

#include "signin/foundation/device_token.h"
#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"

namespace talvo::kvl::internal {
namespace {

// Only the payload varies. It is encoded URL-safe and without padding, so the decoder has to
// supply the padding; the other two parts are fixed because they are not looked at.
std::string Token(const std::string& payload) {
  return "eyJhbGciOiJSUzI1NiJ9." +
         Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         false) +
         ".c2lnbmF0dXJl";
}

// The outputs start with non-empty marks such as "d0", which tells an untouched output from one
// that was set to an empty text.
struct Claims {
  std::string deviceId = "d0";
  std::string userId = "u0";
  std::string id = "i0";
  std::string clientId = "c0";
  bool Parse(const std::string& token) {
    return ParseDeviceToken("PrincipalStore", token, deviceId, userId, id, clientId);
  }
};

class DeviceTokenTest : public ::testing::Test {
 protected:
  testing::ScopedLogRecording log_;
};

TEST_F(DeviceTokenTest, ReadsTheFourClaims) {
  Claims claims;
  EXPECT_TRUE(claims.Parse(
      Token(R"({"id":"tok-1","user_id":"U@A","device_id":"dev","client_id":"cli","x":1})")));
  EXPECT_EQ(claims.id, "tok-1");
  EXPECT_EQ(claims.userId, "U@A");
  EXPECT_EQ(claims.deviceId, "dev");
  EXPECT_EQ(claims.clientId, "cli");

  Claims missing;
  // The absent claim is a success and replaces the mark "c0" with an empty text.
  EXPECT_TRUE(missing.Parse(Token(R"({"id":"a","user_id":"b","device_id":"c"})")));
  EXPECT_EQ(missing.clientId, "");
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(DeviceTokenTest, ATokenWithoutThreePartsChangesNothing) {
  const std::string payload = Token(R"({"id":"a"})");
  // ".." has two dots but must behave like a wrong part count: were it split into three parts, its
  // empty payload would fail as JSON and be logged.
  for (const std::string& token :
       {std::string("abc.def"), payload + ".fourth", std::string(""), std::string("..")}) {
    Claims claims;
    EXPECT_FALSE(claims.Parse(token)) << token;
    EXPECT_EQ(claims.deviceId, "d0");
    EXPECT_EQ(claims.userId, "u0");
    EXPECT_EQ(claims.id, "i0");
    EXPECT_EQ(claims.clientId, "c0");
  }
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(DeviceTokenTest, APayloadThatIsNotJsonIsLogged) {
  Claims claims;
  // Base64Decode does not reject this text. Its 16 characters give 12 bytes, the first of them
  // zero because "!" counts as 0, so it is the JSON parser that fails.
  EXPECT_FALSE(claims.Parse("head.!!!not-base64!!!.sig"));
  EXPECT_EQ(claims.userId, "u0");
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 50);
  EXPECT_EQ(records[0].errorId, "");
  EXPECT_EQ(records[0].subComponent, "PrincipalStore");
  EXPECT_EQ(records[0].message, "Failed in parsing device token in ParseDeviceTokenInternal");
}

TEST_F(DeviceTokenTest, AClaimThatIsAnObjectIsLogged) {
  Claims claims;
  // The payload is valid JSON; the failure comes from converting the nested object to text.
  EXPECT_FALSE(claims.Parse(Token(R"({"id":"a","user_id":{"nested":1}})")));
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 50);
  EXPECT_EQ(records[0].message, "Exception thrown in ParseDeviceTokenInternal");
}

}  // namespace
}  // namespace talvo::kvl::internal
