#pragma once

#include <string>
#include <vector>

namespace testbed {

// The page's texts as the bundle ships them (app/Resources/translations, a
// file per language): the languages (file names without ".json") that have
// no text for `key`. Every key a dialog can name needs a text in each, or
// the page shows the key itself.
std::vector<std::string> LanguagesWithoutText(const std::string& key);

// The texts a dialog names that a language lacks, as "language: key": its
// message and title keys (when not empty) and, by the page's rule, each fix
// and its description as "vdq.error.fix." + the name.
std::vector<std::string> DialogTextsMissing(const std::string& messageKey,
                                            const std::string& titleKey,
                                            const std::vector<std::string>& fixes,
                                            const std::string& description = "");

}  // namespace testbed
