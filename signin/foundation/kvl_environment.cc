/*
 * Reduces environment numbers and names to three deployments, and discovers the machine's own
 * setting from three sources in order of precedence. The text of each source goes through
 * TrimEnvironmentText, whose `found` flag keeps the later sources from being read.
 */
#include "signin/foundation/kvl_environment.h"

#include <cstdlib>

#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kEnvironmentName[] = "KVL_ENVIRONMENT";

}  // namespace

KvlEnvironment NormalizeEnvironment(KvlEnvironment environment) {
  switch (environment) {
    case kKvlEnvironmentDevelopment:
    case kKvlEnvironmentQa:
      return kKvlEnvironmentDevelopment;
    case kKvlEnvironmentStage:
    case kKvlEnvironmentPreProduction:
      return kKvlEnvironmentStage;
    // Takes production itself as well as kKvlEnvironmentDiscover and numbers out of range.
    default:
      return kKvlEnvironmentProduction;
  }
}

KvlEnvironment MapEnvironmentName(const std::string& name) {
  if (name == "DEV" || name == "QA")
    return kKvlEnvironmentDevelopment;
  if (name == "STAGE" || name == "STG" || name == "PPD")
    return kKvlEnvironmentStage;
  return kKvlEnvironmentProduction;
}

void TrimEnvironmentText(const std::string& text, KvlEnvironment& environment, bool& found) {
  const size_t first = text.find_first_not_of(' ');
  // Leaves `found` false for blank text, so that DiscoverEnvironment moves on to the next source.
  if (first == std::string::npos)
    return;
  // For "  qa " the first and last kept positions are 2 and 3, so 3 - 2 + 1 = 2 characters remain,
  // which become "QA" and then development.
  std::string trimmed = text.substr(first, text.find_last_not_of(' ') - first + 1);
  for (char& c : trimmed) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  // An unknown name also counts as found: it gives production and ends the search.
  environment = MapEnvironmentName(trimmed);
  found = true;
}

bool DiscoverEnvironment(KvlEnvironment& environment) {
  bool found = false;
  if (const char* value = std::getenv(kEnvironmentName))
    TrimEnvironmentText(value, environment, found);
  std::string line;
  if (!found && ReadTempFileLine(kEnvironmentName, line))
    TrimEnvironmentText(line, environment, found);
  std::string shared;
  if (!found && OSUtils::GetMakerSharedFolder(shared) == 0 && !shared.empty() &&
      ReadTrustedFileLine(shared + kEnvironmentName, line))
    TrimEnvironmentText(line, environment, found);
  return found;
}

}  // namespace talvo::kvl::internal
