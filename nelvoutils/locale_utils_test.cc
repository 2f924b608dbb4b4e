#include "nelvoutils/locale_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace {

TEST(LocaleUtilsTest, MapsLanguageTexts) {
  struct Case {
    const char* language;
    const char* expected;  // null when nothing matches
  } cases[] = {
      {"de", "de_DE"},
      {"cs_CZ", "cs_CZ"},
      {"cs-cz", "cs_CZ"},
      {"zh-Hant-TW", "zh_TW"},  // cut to 7 characters
      {"zh-Hans-CN", "zh_CN"},
      {"zh-Hant", "zh_TW"},
      {"zh_HK", "zh_TW"},
      {"zh-HK", "zh_TW"},  // lower-cased
      {"pt-PT", "pt_BR"},  // its language
      {"en-AU", "en_US"},
      {"fr-CA", "fr_CA"},
      {"EN-GB", "en_GB"},
      {"Es_419", "es_ES"},  // cut to five, lowered, then its language
      {"es-419", "es_ES"},
      {"es-MX", "es_MX"},
      {"es_LA", "es_LA"},
      {"nb-NO", "nb_NO"},
      {"de_DE.UTF-8", "de_DE"},  // cut to 7 then to 5
      {"sk", nullptr},
      {"hr-HR", nullptr},
      {"ar", nullptr},
      {"he", nullptr},
      {"", nullptr},
      {"EN", "en_US"},
      {"en@x", nullptr},  // no "-" or "_": no language to fall back to
  };
  for (const Case& c : cases) {
    std::string locale = "untouched";
    EXPECT_EQ(MapToSupportedLocale(c.language, locale), c.expected != nullptr) << c.language;
    EXPECT_EQ(locale, c.expected ? c.expected : "untouched") << c.language;
  }
}

TEST(LocaleUtilsTest, ChoosesFromThePreferredLanguages) {
  testsupport::TempDir root;
  platform::SetRootForTesting(root.path());  // no system default
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  struct Case {
    const char* languageList;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"ar", "ar_MA.UTF-8", "fr_MA"},
      {"ar", "ar_DZ.UTF-8", "fr_MA"},
      {"ar", "ar_TN", "fr_MA"},
      {"ar", "ar_SA.UTF-8", "en_AE"},
      {"", "ar_MA.UTF-8", "fr_MA"},  // the locale's own language "ar" comes second
      {"", "ar_EG.UTF-8", "en_AE"},
      {"ar-SA:de-DE", "ar_SA.UTF-8", "de_DE"},  // only a bare "ar" is special
      {"AR", "ar_ma.utf8", "fr_MA"},
      {"he", "en_US.UTF-8", "en_IL"},
      {"", "he_IL.UTF-8", "en_IL"},
      {"sk:cs-CZ", "en_GB.UTF-8", "cs_CZ"},
      {"sk:hr", "sk_SK.UTF-8", "en_US"},
      {"", "pt_PT.UTF-8", "pt_BR"},
      {"", "en_AU.UTF-8", "en_US"},
      {"", "fr_CA.UTF-8", "fr_CA"},
      {"", "zh_HK.UTF-8", "zh_TW"},
      {"ja:de", "C.UTF-8", "en_US"},  // no languages under C
      {"", "", "en_US"},
  };
  for (const Case& c : cases) {
    setenv("LANGUAGE", c.languageList, 1);
    setenv("LANG", c.lang, 1);
    std::string locale;
    EXPECT_TRUE(GetPreferredLocale(locale));
    EXPECT_EQ(locale, c.expected) << c.languageList << " | " << c.lang;
  }
  platform::SetRootForTesting("");
}

}  // namespace
