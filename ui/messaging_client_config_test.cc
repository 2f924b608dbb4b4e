/*
 * Checks the JSON text that MessagingClientConfig::toString() gives against the locale, the
 * environment and the bearer token of the running application context. A context is set up before
 * the config is built, because the config picks these values up from it without taking arguments.
 * The whole text is compared, closing newline included, so member order and absent members count
 * too. Further tests change the context after the first reading and build a config with no context
 * at all.
 */
#include "ui/messaging_client_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/testing/fake_application_context.h"

namespace {

TEST(MessagingClientConfigTest, SettingsFollowTheLocaleTheTokenAndTheEnvironment) {
  struct Case {
    const char* what;
    std::string locale;
    std::string environment;
    std::string bearerToken;
    std::string json;
  };
  // These members are the same in every row. They stand between accessToken and env or language,
  // so the expected text keeps its members in sorted order.
  const std::string fixed = R"("appType":"desktop","appid":"VandryInstaller","appver":"2.6.0.44",)"
                            R"("clientId":"VandryInstaller_v1_0","cookiesEnabled":"true",)";
  // The region is at most the two characters after the separator: "zh_Hant_TW" gives "zh" and
  // "Ha", and "de_" gives an empty region. PROD and an empty environment leave env out.
  const std::vector<Case> cases = {
      {"fr_FR in production, signed in", "fr_FR", "PROD", "Bearer eyJ.abc",
       R"({"accessToken":"Bearer eyJ.abc",)" + fixed + R"("language":"fr","region":"FR"})"},
      // Without a signed-in user the member is there, empty.
      {"no signed-in user", "fr_FR", "", "",
       R"({"accessToken":"",)" + fixed + R"("language":"fr","region":"FR"})"},
      {"stage", "en_US", "STAGE", "",
       R"({"accessToken":"",)" + fixed + R"("env":"stage","language":"en","region":"US"})"},
      {"test environment, lower case", "ja_JP", "test", "",
       R"({"accessToken":"",)" + fixed + R"("env":"stage","language":"ja","region":"JP"})"},
      // A locale from the command line may be short: what exists is used.
      {"two-letter locale", "de", "", "",
       R"({"accessToken":"",)" + fixed + R"("language":"de","region":""})"},
      {"language and underscore", "de_", "", "",
       R"({"accessToken":"",)" + fixed + R"("language":"de","region":""})"},
      {"empty locale", "", "", "",
       R"({"accessToken":"",)" + fixed + R"("language":"","region":""})"},
      {"a longer locale", "zh_Hant_TW", "", "",
       R"({"accessToken":"",)" + fixed + R"("language":"zh","region":"Ha"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = std::make_shared<coretest::CallRecord>();
    coretest::FakeApplicationContext context(record);
    context.locale = c.locale;
    context.config.setEnvironment(c.environment);
    record->bearerToken = c.bearerToken;
    MessagingClientConfig config;
    EXPECT_EQ(config.toString(), c.json + "\n");
  }
}

TEST(MessagingClientConfigTest, TheSettingsAreFixedWhenMade) {
  auto record = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context(record);
  context.locale = "en_GB";
  MessagingClientConfig config;
  const std::string first = config.toString();
  // A later sign-in or locale does not change what a later message sends.
  record->bearerToken = "Bearer later";
  context.locale = "it_IT";
  context.config.setEnvironment("STG");
  EXPECT_EQ(config.toString(), first);
  // The one recorded call shows that two toString() calls share a single reading of the token.
  EXPECT_EQ(record->callsStartingWith("UserProfile::getBearerToken").size(), 1u);
}

TEST(MessagingClientConfigTest, WithoutARunItHasNoUserAndNoLocale) {
  // A context left over from another test would supply values and make this test meaningless.
  ASSERT_EQ(IApplicationContext::getInstance(), nullptr);
  MessagingClientConfig config;
  EXPECT_EQ(config.toString(),
            R"({"accessToken":"","appType":"desktop","appid":"VandryInstaller",)"
            R"("appver":"2.6.0.44","clientId":"VandryInstaller_v1_0","cookiesEnabled":"true",)"
            R"("language":"","region":""})"
            "\n");
}

}  // namespace
