/*
 * Checks the clock functions and the environment lookup against time read independently from the
 * system. The zone tests set TZ, read the clock in whole seconds before and after the call, parse
 * the produced text and turn it back to UTC, which must lie between the two readings. Pinned times
 * give exact expected texts, while checks on the running clock allow some tolerance.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "signin/foundation/secure_clock.h"
#include "signin/foundation/time_utils.h"

namespace talvo::kvl::internal {
namespace {

// Each test runs in a process of its own, so the zone stays with the test.
void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  // tzset makes the C library take up the new TZ value; localtime_r, for one, need not read it by
  // itself.
  tzset();
}

// Seconds since 1970 of calendar fields read as UTC.
int64_t AsUtc(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields {};
  // struct tm counts years from 1900 and months from 0, so November 2023 is stored as 123 and 10.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm ignores TZ, unlike mktime, so the result does not depend on the zone under test.
  return timegm(&fields);
}

struct Zone {
  const char* tz;
  const char* offsetText;
  int offsetSeconds;  // east of UTC
};

// POSIX zone texts count hours west of UTC as positive, the reverse of the written offset: WST5 is
// -0500, and IST-5:30 is +0530 or 19,800 s.
const Zone kZones[] = {{"UTC0", "+0000", 0},
                       {"WST5", "-0500", -5 * 3600},
                       {"EST-2", "+0200", 2 * 3600},
                       {"IST-5:30", "+0530", 5 * 3600 + 1800}};

TEST(SecureClockTest, LocalTimestampWritesTheZoneOffset) {
  const std::regex form(R"((\d{4,})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-]\d{4}))");
  for (const Zone& zone : kZones) {
    UseZone(zone.tz);
    const int64_t before = static_cast<int64_t>(SecureClock::GetCurrentTime(0) / 1000);
    // The old content shows that the text is replaced, not appended to.
    std::string text = "old";
    const std::string returned = SecureClock::GetLocalTimestamp(text);
    const int64_t after = static_cast<int64_t>(SecureClock::GetCurrentTime(0) / 1000);
    EXPECT_EQ(returned, text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    EXPECT_EQ(m[8].str(), zone.offsetText) << zone.tz;
    const int64_t local = AsUtc(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                                std::stoi(m[5]), std::stoi(m[6]));
    // The local fields were read as if they were UTC, so the zone's offset must come off: 12:00 at
    // +0200 is 10:00 UTC.
    EXPECT_GE(local - zone.offsetSeconds, before) << text;
    EXPECT_LE(local - zone.offsetSeconds, after) << text;
  }
}

TEST(SecureClockTest, CurrentTimeKeepsItsFloor) {
  const uint64_t now = SecureClock::GetCurrentTime(0);
  const uint64_t wall =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // This clock was read before the system clock, so it may not be ahead; the next check lets it
  // lag by a second.
  EXPECT_LE(now, wall);
  EXPECT_GE(now + 1000, wall);
  const uint64_t future = wall + 3600 * 1000;
  // The argument is a lower bound for the answer: an hour ahead of the clock, it is returned
  // itself.
  EXPECT_EQ(SecureClock::GetCurrentTime(future), future);
  EXPECT_EQ(SecureClock::GetCurrentTime(UINT64_MAX), UINT64_MAX);
}

TEST(SecureClockTest, TheTestOverrideMovesBothAnswersAlike) {
  UseZone("UTC0");
  std::string text;
  SecureClock::PinForTesting(1700000000123);
  EXPECT_EQ(SecureClock::GetCurrentTime(0), 1700000000123u);
  EXPECT_EQ(SecureClock::GetLocalTimestamp(text), "2023-11-14T22:13:20.123+0000");
  // The offset adds to the pinned time: one day and 1,001 ms turn 20.123 s into 21.124 s on the
  // next day.
  SecureClock::SetOffsetForTesting(86400000 + 1001);
  EXPECT_EQ(SecureClock::GetCurrentTime(0), 1700086401124u);
  EXPECT_EQ(SecureClock::GetLocalTimestamp(text), "2023-11-15T22:13:21.124+0000");

  // Unpinned, the offset moves the running clock.
  SecureClock::PinForTesting(std::nullopt);
  SecureClock::SetOffsetForTesting(-3600 * 1000);
  const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  const uint64_t moved = SecureClock::GetCurrentTime(0);
  // The offset takes an hour off, so adding it back must give the wall time to within a second
  // either way.
  EXPECT_LE(moved + 3600 * 1000, wall + 1000);
  EXPECT_GE(moved + 3600 * 1000 + 1000, wall);
  SecureClock::SetOffsetForTesting(0);
}

TEST(TimeUtilsTest, TimeStampTextIsLocalTimeWithMilliseconds) {
  const std::regex form(R"((\d{4})-(\d\d)-(\d\d) (\d\d)-(\d\d)-(\d\d)-(\d{3}))");
  // The bounds read the stamp's own clock: time() reads the kernel's coarse
  // clock, which can still show the last second a few milliseconds into the
  // next one.
  const auto seconds = [] {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec);
  };
  for (const Zone& zone : kZones) {
    UseZone(zone.tz);
    const int64_t before = seconds();
    std::string text = "old";
    EXPECT_TRUE(GetTimeStampText(text));
    const int64_t after = seconds();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    const int64_t local = AsUtc(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                                std::stoi(m[5]), std::stoi(m[6]));
    EXPECT_GE(local - zone.offsetSeconds, before) << zone.tz << " " << text;
    EXPECT_LE(local - zone.offsetSeconds, after) << zone.tz << " " << text;
  }
}

TEST(TimeUtilsTest, EnvironmentAndTimeOfDay) {
  setenv("KVL_TEST_EMPTY", "", 1);
  unsetenv("KVL_TEST_MISSING");
  std::string value = "old";
  // A variable set to an empty text counts as found; a missing one gives false and leaves the old
  // value.
  EXPECT_TRUE(GetEnvironmentVariable("KVL_TEST_EMPTY", value));
  EXPECT_EQ(value, "");
  value = "old";
  EXPECT_FALSE(GetEnvironmentVariable("KVL_TEST_MISSING", value));
  EXPECT_EQ(value, "old");

  struct timeval now {};
  EXPECT_EQ(GetTimeOfDay(now), 0);
  EXPECT_LE(std::abs(now.tv_sec - time(nullptr)), 2);
  EXPECT_LT(now.tv_usec, 1000000);
}

}  // namespace
}  // namespace talvo::kvl::internal
