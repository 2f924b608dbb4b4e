#pragma once

#include <string>

// The locale of the user interface: the first of the user's preferred
// languages that maps to a supported locale, with the Arabic and Hebrew
// answers ("fr_MA", "en_AE", "en_IL"). When nothing maps, an empty `locale`
// becomes "en_US" (callers pass it empty). Always true.
bool GetPreferredLocale(std::string& locale);

// The supported locale for one language text, looked up exactly, then cut to
// 7 and to 5 characters, then lower-cased, then as its bare language; false
// when nothing matches (`locale` untouched).
bool MapToSupportedLocale(const std::string& language, std::string& locale);
