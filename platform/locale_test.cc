/*
 * Checks the locale and language lookups against a temporary root, with the environment variables
 * cleared before each test. One test walks a table of environment settings. The other begins with
 * nothing set and adds system files and then LANG, so its later steps rest on what the earlier
 * ones left behind.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRootForTesting(root_.path());
    // Settings of the surrounding process, or those the table test leaves set, would otherwise
    // decide the results.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      unsetenv(name);
  }
  void TearDown() override { platform::SetRootForTesting(""); }

  testsupport::TempDir root_;
};

TEST_F(LocaleTest, LanguagesFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::string current;
    std::vector<std::string> preferred;
  } cases[] = {
      {"", "", "", "ar_MA.UTF-8", "ar_MA", {"ar_MA", "ar"}},
      {"", "", "", "sr_RS.UTF-8@latin", "sr_RS", {"sr_RS", "sr"}},
      {"", "", "de_AT.UTF-8", "fr_FR.UTF-8", "de_AT", {"de_AT", "de"}},
      {"", "ja_JP.eucJP", "de_AT.UTF-8", "fr_FR.UTF-8", "ja_JP", {"ja_JP", "ja"}},
      {"sk:cs_CZ::pt", "", "", "en_GB.UTF-8", "en_GB", {"sk", "cs_CZ", "pt", "en_GB", "en"}},
      {"en_GB:en", "", "", "en_GB.UTF-8", "en_GB", {"en_GB", "en"}},
      {"de_DE:fr", "", "", "C.UTF-8", "C", {}},  // LANGUAGE does not count under C
      {"de_DE", "POSIX", "", "de_DE.UTF-8", "POSIX", {}},
      {"", "", "", "eo", "eo", {"eo"}},
  };
  for (const Case& c : cases) {
    // Each row sets all four variables, so nothing carries over from the row before; an empty
    // value counts as unset.
    setenv("LANGUAGE", c.language, 1);
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LC_MESSAGES", c.lcMessages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(CurrentLocaleIdentifier(), c.current) << c.language << "|" << c.lang;
    EXPECT_EQ(PreferredLanguages(), c.preferred) << c.language << "|" << c.lang;
  }
}

TEST_F(LocaleTest, SystemDefaultWhenTheEnvironmentSaysNothing) {
  // No locale file has been written yet, so the lookup falls through to "C", which yields no
  // languages.
  EXPECT_EQ(CurrentLocaleIdentifier(), "C");
  EXPECT_TRUE(PreferredLanguages().empty());

  testsupport::WriteFile(root_ / "etc/locale.conf", "LANG=pl_PL.UTF-8\n");
  EXPECT_EQ(CurrentLocaleIdentifier(), "pl_PL");
  // This file is asked before locale.conf, which still says pl_PL. Within it LC_MESSAGES beats
  // LANG, although LANG stands on the earlier line.
  testsupport::WriteFile(root_ / "etc/default/locale",
                         "# comment\nLANG=\"nb_NO.UTF-8\"\nLC_MESSAGES=\"he_IL.UTF-8\"\n");
  EXPECT_EQ(CurrentLocaleIdentifier(), "he_IL");
  EXPECT_EQ(PreferredLanguages(), (std::vector<std::string>{"he_IL", "he"}));

  setenv("LANG", "", 1);  // empty counts as unset
  EXPECT_EQ(CurrentLocaleIdentifier(), "he_IL");
  // LANG ranks below LC_MESSAGES, yet from the environment it still beats the LC_MESSAGES of a
  // file.
  setenv("LANG", "ko_KR.UTF-8", 1);
  EXPECT_EQ(CurrentLocaleIdentifier(), "ko_KR");
}

}  // namespace
}  // namespace platform
