#include "platform/web_view/origin_rule.h"

namespace platform::web {

namespace {
// The origin of the local page scheme (local_resources.h); this file is also
// built into the web process's extension, which links nothing else of ours.
constexpr char kLocalOrigin[] = "vandry://resources";
}  // namespace

std::optional<std::string> OriginFor(const std::optional<std::string>& current,
                                     const std::string& configured) {
  if (configured.empty())
    return std::nullopt;
  if (!current || current->find("file:") != std::string::npos || *current == kLocalOrigin)
    return configured;
  return std::nullopt;
}

}  // namespace platform::web
