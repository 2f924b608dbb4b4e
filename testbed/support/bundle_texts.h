#pragma once

#include <string>
#include <vector>

namespace testbed {

// The page's texts as the bundle ships them (app/Resources/translations, a
// file per language): the languages (file names without ".json") that have
// no text for `key`. Every key a dialog can name needs a text in each, or
// the page shows the key itself.
std::vector<std::string> LanguagesWithoutText(const std::string& key);

}  // namespace testbed
