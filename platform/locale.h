#pragma once

#include <string>
#include <vector>

namespace platform {

// The locale that governs messages: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, else the system default (ROOT/etc/default/locale, then
// ROOT/etc/locale.conf), else "C"; without its codeset and modifier
// ("ar_MA.UTF-8@x" gives "ar_MA").
std::string CurrentLocaleIdentifier();

// The user's languages, most wanted first: the entries of LANGUAGE, then the
// current locale and its bare language ("ar_MA" then "ar"); none at all when
// the locale is C or POSIX. Repeats and empty entries are left out.
std::vector<std::string> PreferredLanguages();

}  // namespace platform
