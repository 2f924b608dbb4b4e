/*
 * Asks for the translation state; a failed query counts as untranslated.
 */
#include "installer_helpers/platform_name.h"

#include <cstdint>

#include "nelvoutils/os_utils.h"

std::string getPlatformName() {
  int32_t state = 0;
  return GetProcessTranslationState(state) && state == 2 ? "macarm64" : "osx10";
}
