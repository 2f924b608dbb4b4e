/*
 * Maps language texts to a fixed set of supported locales and picks one from the user's preferred
 * languages. A table built once holds each locale under several spellings; the mapping tries ever
 * shorter forms of a text against it, and the chooser runs the preferred languages through that
 * mapping, answering for Arabic and Hebrew itself.
 */
#include "nelvoutils/locale_utils.h"

#include <map>
#include <vector>

#include "nelvoutils/string_utils.h"
#include "platform/locale.h"

namespace {

const std::map<std::string, std::string>& SupportedLocales() {
  // Built on the first call and constant afterwards; C++ runs this initialisation once even when
  // threads race to it.
  static const std::map<std::string, std::string> table = [] {
    struct Entry {
      const char* locale;
      std::vector<const char*> extraKeys;  // beyond the locale and its lower-case forms
    };
    const Entry entries[] = {
        {"cs_CZ", {"cs"}},
        {"da_DK", {"da"}},
        {"de_DE", {"de"}},
        {"el_GR", {"el"}},
        {"en_US", {"en"}},
        {"en_GB", {}},
        {"es_ES", {"es"}},
        {"es_LA", {}},
        {"es_NA", {}},
        {"es_MX", {}},
        {"fi_FI", {"fi"}},
        {"fr_FR", {"fr"}},
        {"fr_CA", {}},
        {"hu_HU", {"hu"}},
        {"it_IT", {"it"}},
        {"ja_JP", {"ja"}},
        {"ko_KR", {"ko"}},
        {"nb_NO", {"nb"}},
        {"nl_NL", {"nl"}},
        {"pl_PL", {"pl"}},
        {"pt_BR", {"pt"}},
        {"ro_RO", {"ro"}},
        {"ru_RU", {"ru"}},
        {"sv_SE", {"sv"}},
        {"tr_TR", {"tr"}},
        {"uk_UA", {"uk"}},
        {"zh_CN", {"zh", "zh-Hans"}},
        {"zh_TW", {"zh-hk", "zh_HK", "zh-Hant"}},
    };
    std::map<std::string, std::string> keys;
    for (const Entry& entry : entries) {
      const std::string locale = entry.locale;
      const std::string lower = StringUtils::ToLower(locale);
      std::string dashed = lower;
      StringUtils::ReplaceAll(dashed, "_", "-");
      // "zh_TW" is stored as "zh_TW", "zh_tw" and "zh-tw". Where forms coincide, emplace keeps the
      // first entry.
      for (const std::string& key : {locale, lower, dashed})
        keys.emplace(key, locale);
      for (const char* key : entry.extraKeys)
        keys.emplace(key, locale);
    }
    return keys;
  }();
  return table;
}

bool Lookup(const std::string& key, std::string& locale) {
  const auto& table = SupportedLocales();
  auto it = table.find(key);
  if (it == table.end())
    return false;
  locale = it->second;
  return true;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return StringUtils::ToLower(a) == StringUtils::ToLower(b);
}

}  // namespace

bool MapToSupportedLocale(const std::string& language, std::string& locale) {
  std::string text = language;
  if (Lookup(text, locale))
    return true;
  // A text of exactly 7 characters was already looked up whole. "zh-Hant-TW" becomes "zh-Hant"
  // here.
  if (text.size() >= 8) {
    text.resize(7);
    if (Lookup(text, locale))
      return true;
  }
  if (text.size() >= 6) {
    text.resize(5);
    if (Lookup(text, locale))
      return true;
  }
  // Works on the text as cut above: "Es_419" is now "Es_41", then "es_41", and its bare language
  // "es" matches.
  const std::string lower = StringUtils::ToLower(text);
  if (Lookup(lower, locale))
    return true;
  size_t cut = lower.find('-');
  if (cut == std::string::npos)
    cut = lower.find('_');
  return cut != std::string::npos && Lookup(lower.substr(0, cut), locale);
}

bool GetPreferredLocale(std::string& locale) {
  for (const std::string& language : platform::PreferredLanguages()) {
    // Only a bare "ar" counts; "ar-SA" goes to the mapping, finds nothing, and the next language
    // is tried.
    if (EqualsIgnoringCase(language, "ar")) {
      const std::string current = platform::CurrentLocaleIdentifier();
      const bool maghreb = EqualsIgnoringCase(current, "ar_DZ") ||
                           EqualsIgnoringCase(current, "ar_TN") ||
                           EqualsIgnoringCase(current, "ar_MA");
      locale = maghreb ? "fr_MA" : "en_AE";
      break;
    }
    if (EqualsIgnoringCase(language, "he")) {
      locale = "en_IL";
      break;
    }
    if (MapToSupportedLocale(language, locale))
      break;
  }
  // A failed mapping leaves `locale` untouched, so empty means no language matched.
  if (locale.empty())
    locale = "en_US";
  return true;
}
