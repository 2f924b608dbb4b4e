/*
 * Turns a version macro set at build time into an optional string.
 */
#include "platform/web_engine.h"

namespace platform {

std::optional<std::string> WebEngineVersion() {
#ifdef VANDRY_WEB_ENGINE_VERSION
  return std::string(VANDRY_WEB_ENGINE_VERSION);
#else
  return std::nullopt;
#endif
}

}  // namespace platform
