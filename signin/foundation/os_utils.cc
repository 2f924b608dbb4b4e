/*
 * Answers platform queries from a test double when one is set and otherwise with fixed fallback
 * results. Each call loads the shared atomic pointer once, so the null check and the call use the
 * same double. The pointer owns nothing: a double must outlive the calls that may reach it.
 */
#include "signin/foundation/os_utils.h"

#include <atomic>

namespace talvo::kvl::internal {
namespace {

std::atomic<OSUtils::Double*> g_double{nullptr};

}  // namespace

void OSUtils::SetDoubleForTesting(Double* fake) {
  g_double.store(fake);
}

int32_t OSUtils::GetMachineName(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->GetMachineName(text);
  text = "unknown-machine";
  return 255;
}

int32_t OSUtils::GetOsUserIdHash(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->GetOsUserIdHash(text);
  return 1;
}

int32_t OSUtils::ReadSyncAuthPreference(bool& flag) {
  if (Double* fake = g_double.load())
    return fake->ReadSyncAuthPreference(flag);
  flag = false;
  return 1;
}

int32_t OSUtils::DetectVirtualEnvironment(bool& flag) {
  if (Double* fake = g_double.load())
    return fake->DetectVirtualEnvironment(flag);
  flag = false;
  return 0;
}

int32_t OSUtils::CreateUuid(std::string& text) {
  if (Double* fake = g_double.load())
    return fake->CreateUuid(text);
  (void)text;
  // The text is left as it was, so callers must check the result before using it.
  return 1;
}

}  // namespace talvo::kvl::internal
