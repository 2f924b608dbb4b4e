#include "platform/web_view/origin_rule.h"

#include <gtest/gtest.h>

#include "platform/web_view/local_resources.h"

namespace platform::web {
namespace {

TEST(OriginRuleTest, LocalAndMissingOriginsBecomeTheConfiguredOne) {
  const std::string configured = "https://installer.example";
  const std::string local = std::string(kLocalScheme) + "://" + kLocalHost;
  struct Case {
    std::optional<std::string> current;
    std::string configured;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, configured, configured},
      {"file://", configured, configured},
      {"null file://x", configured, configured},
      {local, configured, configured},
      {"https://other.example", configured, std::nullopt},
      {"null", configured, std::nullopt},
      {local + "x", configured, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"file://", "", std::nullopt},
      {local, "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OriginFor(c.current, c.configured), c.expected) << c.current.value_or("(none)");
}

}  // namespace
}  // namespace platform::web
