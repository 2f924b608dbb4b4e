/*
 * Checks three tables that turn service statuses into library codes, the texts built from a
 * status, and the record a profile answer hands out when it holds none. Each table test walks
 * pairs of input and expected code and prints the input of a pair that fails, so one run shows all
 * wrong entries. The pairs include values outside the tables, where a default code takes over.
 */
#include "signin/identity/sign_in_path_status.h"

#include <gtest/gtest.h>

#include "signin/foundation/secure_clock.h"
#include "signin/identity/kvl_common_lib.h"

namespace talvo::kvl::internal {
namespace {

TEST(StatusMappingTest, IdentityStatusesOnTheProfilePath) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},    {1, 214},  {2, 214},  {3, 220},  {7, 102},  {8, 106},         {9, 103},  {17, 214},
      {18, 317}, {19, 302}, {25, 214}, {26, 308}, {27, 309}, {28, 311},        {37, 321}, {38, 323},
      {39, 322}, {40, 214}, {41, 214}, {42, 214}, {-1, 214}, {INT32_MAX, 214},
  };
  for (const auto& [status, code] : cases)
    EXPECT_EQ(static_cast<int32_t>(MapQISConnectorStatusToKvlStatus(status)), code) << status;
}

// The facade's table is finer than the one of the profile path: status 1 gives 5 here and 214
// there, and an unlisted status such as 1000 falls to 503 instead of 214.
TEST(StatusMappingTest, IdentityStatusesOfTheFacade) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},    {1, 5},    {2, 238},  {3, 301},  {4, 105},  {6, 101},    {10, 108}, {11, 104},
      {12, 501}, {13, 501}, {14, 239}, {17, 242}, {18, 317}, {25, 503},   {27, 309}, {38, 323},
      {39, 322}, {40, 324}, {41, 326}, {42, 503}, {-1, 503}, {1000, 503},
  };
  for (const auto& [status, code] : cases)
    EXPECT_EQ(static_cast<int32_t>(KvlCommonLib::MapQISConnectorStatus(status)), code) << status;
  // The two tables differ on purpose.
  EXPECT_NE(KvlCommonLib::MapQISConnectorStatus(3), MapQISConnectorStatusToKvlStatus(3));
  // Two calls must give equal results, so callers share one facade instance.
  EXPECT_EQ(KvlCommonLib::GetInstance(), KvlCommonLib::GetInstance());
}

TEST(StatusMappingTest, WorkflowServiceStatuses) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0},    {1, 229},  {2, 104},  {3, 103},  {9, 235},  {10, 501}, {11, 501}, {12, 501},
      {13, 501}, {14, 236}, {15, 503}, {16, 236}, {17, 503}, {19, 503}, {20, 301}, {25, 304},
      {26, 503}, {27, 102}, {28, 503}, {29, 501}, {30, 503}, {-1, 503},
  };
  for (const auto& [status, code] : cases)
    EXPECT_EQ(static_cast<int32_t>(MapPavoStatusToKvlStatus(status)), code) << status;
}

TEST(StatusTextTest, PrefixedUnsignedDecimals) {
  EXPECT_EQ(FormatQISConnectorStatus(34), "QISConnectorStatus:34");
  EXPECT_EQ(FormatKvlStatusCode(214), "KvlStatusCode:214");
  EXPECT_EQ(FormatPrincipalMgrOperationStatus(6), "PrincipalMgrOperationStatus:6");
  EXPECT_EQ(FormatQISConnectorStatus(-1), "QISConnectorStatus:4294967295");
  // INT32_MIN has just the sign bit set, so read as unsigned it is 2^31, which is 2147483648.
  EXPECT_EQ(FormatKvlStatusCode(INT32_MIN), "KvlStatusCode:2147483648");
}

TEST(StatusTextTest, FormatStringHasNoLengthLimit) {
  // The result is 26 + 700 + 7 + 4 = 737 characters long, so a short fixed buffer would cut it.
  const std::string query(700, 'q');
  const std::string url = FormatString("kvl_lib://workflow_result?%s&state=%s", query, "done");
  EXPECT_EQ(url, "kvl_lib://workflow_result?" + query + "&state=done");
  // The surplus second argument is ignored by printf rules, and an empty result is valid.
  EXPECT_EQ(FormatString("%s", "", ""), "");
}

TEST(SPHandlerResultTest, WithoutAProfileItHandsOutTheOneEmptyRecord) {
  // The two clock readings bracket the construction, so the creation time can be checked without a
  // fixed clock.
  const uint64_t before = SecureClock::GetCurrentTime(0);
  const GetKvlProfileResultInternal fresh;
  const uint64_t after = SecureClock::GetCurrentTime(0);
  EXPECT_TRUE(fresh.GetProfileStatus().empty());
  EXPECT_TRUE(fresh.GetUserProfile().empty());
  EXPECT_GE(fresh.GetCreationTime(), before);  // milliseconds
  EXPECT_LE(fresh.GetCreationTime(), after);
  EXPECT_EQ(fresh.GetRefreshInterval(), 0u);
  EXPECT_EQ(fresh.GetProfileTime(), 0u);
  EXPECT_EQ(fresh.GetFirstValue(), 1);
  EXPECT_EQ(fresh.GetSecondValue(), 2);

  // The two answers differ in status and response type, so equal addresses below show that the
  // fallback record depends on neither.
  const SPHandlerResult a("", RESPONSE_UNDEFINED, nullptr, 214);
  const SPHandlerResult b("{}", RESPONSE_PROVISIONAL, nullptr, 0);
  EXPECT_EQ(&a.GetProfileResult(), &b.GetProfileResult());
  EXPECT_EQ(&a.GetProfileResult(), &EmptyProfileResult());
  EXPECT_TRUE(a.GetProfileResult().GetUserProfile().empty());
  EXPECT_EQ(a.GetProfileResult().GetFirstValue(), 1);

  // The raw pointer is taken before the move, because the moved-from unique_ptr is null
  // afterwards. Comparing addresses then proves that the answer hands out the very record it was
  // given and not a copy.
  auto profile = std::make_unique<GetKvlProfileResultInternal>("", R"({"userId":"u"})", 5, 0, 0);
  const GetKvlProfileResultInternal* held = profile.get();
  const SPHandlerResult c("", RESPONSE_SIGNIN, std::move(profile), 0);
  EXPECT_EQ(profile, nullptr);
  EXPECT_EQ(&c.GetProfileResult(), held);
  EXPECT_EQ(c.GetResponseType(), RESPONSE_SIGNIN);
  EXPECT_EQ(b.GetStatusText(), "{}");
  EXPECT_EQ(a.GetStatusCode(), 214);
}

}  // namespace
}  // namespace talvo::kvl::internal
