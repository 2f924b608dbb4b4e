/*
 * Looks up text keys in the JSON translations of the bundle and reports the gaps per language. The
 * first lookup loads the whole folder into a map that later lookups share, so files changed
 * afterwards go unnoticed. DialogTextsMissing turns a dialog's parts into full keys and runs each
 * through LanguagesWithoutText.
 */
#include "testbed/support/bundle_texts.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "testbed/support/build_paths.h"

namespace testbed {
namespace {

// Language -> its texts, read once.
const std::map<std::string, Json::Value>& Translations() {
  // Initialised once even with several threads; if loading throws, the next call tries again.
  static const std::map<std::string, Json::Value> translations = [] {
    std::map<std::string, Json::Value> read;
    const std::filesystem::path folder =
        std::filesystem::path(build_paths::kBundleResources) / "translations";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".json")
        continue;
      std::ifstream in(entry.path());
      Json::Value texts;
      Json::CharReaderBuilder builder;
      std::string errors;
      if (!Json::parseFromStream(builder, in, &texts, &errors) || !texts.isObject())
        throw std::runtime_error(entry.path().string() + " is no object of texts: " + errors);
      read[entry.path().stem().string()] = std::move(texts);
    }
    // Without this, an empty folder would make every key look fully translated.
    if (read.empty())
      throw std::runtime_error("no translations in " + folder.string());
    return read;
  }();
  return translations;
}

}  // namespace

std::vector<std::string> LanguagesWithoutText(const std::string& key) {
  std::vector<std::string> without;
  for (const auto& [language, texts] : Translations()) {
    // The map is const, so a missing key gives a null value, not a new member; null fails isString
    // and counts as missing, as does an empty string.
    const Json::Value& text = texts[key];
    if (!text.isString() || text.asString().empty())
      without.push_back(language);
  }
  return without;
}

std::vector<std::string> DialogTextsMissing(const std::string& messageKey,
                                            const std::string& titleKey,
                                            const std::vector<std::string>& fixes,
                                            const std::string& description) {
  std::vector<std::string> keys;
  for (const std::string& key : {messageKey, titleKey}) {
    if (!key.empty())
      keys.push_back(key);
  }
  for (const std::string& fix : fixes)
    keys.push_back("vdq.error.fix." + fix);
  if (!description.empty())
    keys.push_back("vdq.error.fix." + description);
  std::vector<std::string> missing;
  // Results are grouped by key, then sorted by language: a fix "retry" absent from de.json gives
  // "de: vdq.error.fix.retry".
  for (const std::string& key : keys) {
    for (const std::string& language : LanguagesWithoutText(key))
      missing.push_back(language + ": " + key);
  }
  return missing;
}

}  // namespace testbed
