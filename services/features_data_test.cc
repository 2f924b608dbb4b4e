/*
 * Checks the log-collection settings of FeaturesData without any network: the starting values, the
 * parsing of the error-code list, the switch and the matching of codes. The tests set the flag and
 * the texts directly on a local object, and the two table-driven ones build a new object for each
 * row so that no row depends on another.
 */
#include "services/features_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"

namespace {

using testsupport::LogCapture;

TEST(FeaturesDataTest, LogCollectionStartsOffWithTheConsentBoxTicked) {
  FeaturesData features;
  EXPECT_FALSE(features.enableLCT.load());
  EXPECT_TRUE(features.precheckLctConsent.load());
  EXPECT_EQ(features.getLctErrorCodeList(), "");
  EXPECT_EQ(features.getLctManifestUrl(), "");
  EXPECT_FALSE(features.isLctEnabled());
}

// The feature's data: the list is taken whole and replaces the one before,
// even when the new data holds none.
TEST(FeaturesDataTest, TheErrorCodeListComesFromTheFeaturesData) {
  // The rows fall into two groups: data that parses replaces "OLD", if need be with nothing, while
  // empty or broken data leaves it. The number 7 and the array are valid JSON without a usable
  // list, so they belong to the first group.
  const struct {
    const char* data;
    bool result;
    const char* list;  // after the call, starting from "OLD"
    const char* warning;
  } cases[] = {
      {R"({"errorCodeList":"P1|K23"})", true, "P1|K23", nullptr},
      {"{}", false, "", "Inside parseLctErrorCodeList. errorCodeList not found"},
      {R"({"errorCodeList":""})", false, "",
       "Inside parseLctErrorCodeList. errorCodeList not found"},
      {R"({"errorCodeList":7})", false, "",
       "Inside parseLctErrorCodeList. errorCodeList not found"},
      {"[1,2]", false, "", "Inside parseLctErrorCodeList. errorCodeList not found"},
      {"", false, "OLD",
       "Inside parseLctErrorCodeList. Ignoring parsing due to empty feature data"},
      {"{\"errorCodeList\":", false, "OLD", "Inside parseLctErrorCodeList. Parsing failed"},
  };
  for (const auto& c : cases) {
    // Created before the object and the call, so that the messages of this row are captured.
    LogCapture log;
    FeaturesData features;
    features.setLctErrorCodeList("OLD");
    EXPECT_EQ(features.parseLctErrorCodeList(c.data), c.result) << c.data;
    EXPECT_EQ(features.getLctErrorCodeList(), c.list) << c.data;
    EXPECT_TRUE(
        LogCapture::contains(std::string("Inside parseLctErrorCodeList. FeatureData: ") + c.data))
        << c.data;
    // The whole vector is compared, so a second warning would fail the row as well as a missing
    // one. A null `warning` expects none.
    const std::vector<std::string> warnings = LogCapture::messagesAt(nelvo::kLogWarn);
    if (c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.data;
    else
      EXPECT_TRUE(warnings.empty()) << c.data;
  }
}

TEST(FeaturesDataTest, LogCollectionNeedsTheSwitchAndAManifestUrl) {
  FeaturesData features;
  // An enabled entry whose data is an empty object.
  features.enableLCT = true;
  // The parse fails and the list stays empty, yet the URL set below is enough to enable
  // collection: the list has no part in isLctEnabled.
  EXPECT_FALSE(features.parseLctErrorCodeList("{}"));
  EXPECT_FALSE(features.isLctEnabled());
  features.setLctManifestUrl("https://dl/DUZIV/manifest.xml");
  EXPECT_TRUE(features.isLctEnabled());
  features.enableLCT = false;
  EXPECT_FALSE(features.isLctEnabled());
}

// Whole items only, and only while log collection is enabled.
TEST(FeaturesDataTest, AnErrorCodeMatchesOnlyAWholeItemOfTheList) {
  // The last columns show the edges: "P1|" ends in an empty item, which an empty code matches,
  // while an empty list has no items at all. The disabled row has a matching code and still
  // expects false.
  const struct {
    const char* list;
    const char* code;
    bool enabled;
    bool expected;
  } cases[] = {
      {"P1|K23", "P1", true, true},      {"P1|K23", "K23", true, true},
      {"P12", "P1", true, false},        {"P1|K23", "P", true, false},
      {"P1|K23", "P1|K23", true, false}, {"P1|", "", true, true},
      {"P1|K23", "P1", false, false},    {"", "", true, false},
  };
  for (const auto& c : cases) {
    FeaturesData features;
    features.enableLCT = c.enabled;
    features.setLctManifestUrl("https://dl/DUZIV/manifest.xml");
    features.setLctErrorCodeList(c.list);
    EXPECT_EQ(features.isLctErrorCode(c.code), c.expected) << c.list << " " << c.code;
  }
}

}  // namespace
