/*
 * Reports the host's version, bitness and processor kind from what the platform layer supplies,
 * and opens addresses in the default browser. Where the version or machine name is unavailable,
 * the functions that return it through a reference answer false, while the ARM check treats an
 * unknown machine as not ARM.
 */
#include "nelvoutils/os_utils.h"

#include <unistd.h>

#include <map>

#include "nelvoutils/process_utils.h"
#include "nelvoutils/url_utils.h"
#include "platform/machine.h"
#include "platform/opener.h"
#include "platform/os_version.h"

bool GetCurrentOSVersion(OSVersion& version) {
  const std::optional<platform::OsVersion> host = platform::OperatingSystemVersion();
  if (!host)
    return false;
  version.major = host->major;
  version.minor = host->minor;
  version.patch = host->patch;
  return true;
}

// Always writes three parts: 10, 15 and 7 give "10.15.7", and a zero patch is still written.
bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text) {
  text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
  return true;
}

bool GetCurrentOSName(const OSVersion& version, std::string& name) {
  std::string dotted;
  GetOSVersionStringFromOSVersion(version, dotted);
  name = "Mac OS " + dotted;
  return true;
}

// With bitness the text looks like "10.15.7:64". If only the bitness is unavailable the answer is
// false, although text already holds the version.
bool GetOSVersionString(std::string& text, bool withBitness) {
  OSVersion version;
  if (!GetCurrentOSVersion(version))
    return false;
  GetOSVersionStringFromOSVersion(version, text);
  if (!withBitness)
    return true;
  int32_t bitness = 0;
  if (!GetCurrentOSBitness(bitness))
    return false;
  text += ":" + std::to_string(bitness);
  return true;
}

bool GetCurrentOSBitness(int32_t& bitness) {
  const std::optional<std::string> machine = platform::MachineName();
  if (!machine)
    return false;
  bitness = *machine == "i386" ? 32 : 64;
  return true;
}

bool GetProcessTranslationState(int32_t& state) {
  // 2 means that the process runs translated, 1 that it runs natively.
  state = platform::ProcessRunsTranslated() ? 2 : 1;
  return true;
}

bool IsArmMachine() {
  // Asked first, because a translated process may be shown the machine name of the processor being
  // emulated.
  if (platform::ProcessRunsTranslated())
    return true;
  const std::string machine = platform::MachineName().value_or("");
  // The prefix test also accepts longer names such as "armv7l"; an empty name matches nothing.
  return machine == "aarch64" || machine == "arm64" || machine.compare(0, 3, "arm") == 0;
}

int CompareOSVersions(const OSVersion& a, const OSVersion& b) {
  const int64_t left[] = {a.major, a.minor, a.patch};
  const int64_t right[] = {b.major, b.minor, b.patch};
  // The first differing part decides: 10.15.7 against 11.0.0 gives -1 at the major number, and 15
  // against 0 is never compared.
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

bool OpenURLInDefaultBrowser(const std::string& address, bool addProductParameters) {
  // The opener could take an argument with a leading dash for an option.
  if (address.empty() || address.front() == '-')
    return false;
  const std::string url =
      addProductParameters ? AppendURLQueryParameters(address, {{"mv", "product"}, {"mv2", "tvdc"}})
                           : address;
  // The launch calls need these as outputs; their values are not used here.
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  const std::string opener = platform::OpenerProgram();
  // Root launches the opener de-elevated, so that the browser does not run as root.
  if (geteuid() == 0) {
    return ProcessUtils::LaunchProcessDeElevated(opener, {url}, errorCode, false, exitStatus, false,
                                                 nullptr);
  }
  return ProcessUtils::LaunchProcess(opener, {url}, errorCode, false, exitStatus, false, nullptr);
}
