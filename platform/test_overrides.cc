/*
 * Carries settings from the environment into the running program: each variable is fetched through
 * TestHookVariable and, when that gives a value, handed to the setter of the module concerned. A
 * null result means the setter is not called, so the present setting stands. Paths pass through as
 * they are, while flags, the account and the time scale are interpreted here first.
 */
#include "platform/test_overrides.h"

#include <cstdlib>
#include <string>

#include "platform/console_user.h"
#include "platform/disk_images.h"
#include "platform/helper_tool.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/privileges.h"
#include "platform/test_hooks.h"
#include "platform/timing.h"
#include "platform/volumes.h"

namespace platform {
namespace {

// "uid:gid:name:home"; none for anything else.
std::optional<UserAccount> ParseAccount(const std::string& text) {
  // Once a colon is missing, npos is passed along, because npos + 1 would wrap to 0 and restart
  // the search. For "1000:1000:ann:/home/ann" the colons are at 4, 9 and 13, so the name is 3
  // bytes from 10 and the home starts at 14. Later colons stay in the home.
  const size_t a = text.find(':');
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  const size_t c = b == std::string::npos ? b : text.find(':', b + 1);
  if (c == std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  UserAccount account;
  account.uid = static_cast<uid_t>(std::strtoul(text.c_str(), &end, 10));
  account.gid = static_cast<gid_t>(std::strtoul(text.c_str() + a + 1, &end, 10));
  account.name = text.substr(b + 1, c - b - 1);
  account.home = text.substr(c + 1);
  return account;
}

}  // namespace

void ApplyTestOverridesFromEnvironment() {
  if (const char* root = TestHookVariable("VANDRY_TEST_ROOT"))
    SetRootForTesting(root);
  if (const char* table = TestHookVariable("VANDRY_TEST_MOUNT_TABLE"))
    SetMountTablePathForTesting(table);
  if (const char* devices = TestHookVariable("VANDRY_TEST_BLOCK_DEVICES"))
    SetBlockDeviceFolderForTesting(devices);
  if (const char* tool = TestHookVariable("VANDRY_TEST_DISK_IMAGE_TOOL"))
    SetDiskImageTool(tool);
  if (const char* user = TestHookVariable("VANDRY_TEST_CONSOLE_USER")) {
    // An explicit "none" hands over an empty optional, unlike an unset variable, which makes no
    // call. Text with fewer than three colons makes none either.
    if (std::string(user) == "none")
      SetConsoleUserForTesting(std::nullopt);
    else if (std::optional<UserAccount> account = ParseAccount(user))
      SetConsoleUserForTesting(*account);
  }
  if (const char* plain = TestHookVariable("VANDRY_TEST_PLAIN_USER"))
    SetPlainUserForTesting(std::string(plain) == "1");
  if (const char* prefix = TestHookVariable("VANDRY_TEST_MACHINE_WIDE_PREFIX"))
    SetMachineWidePrefixForTesting(prefix);
  if (const char* scale = TestHookVariable("VANDRY_TEST_TIME_SCALE")) {
    const double value = std::strtod(scale, nullptr);
    // strtod yields 0 for text without a number, so this test drops that along with zero and
    // negative scales.
    if (value > 0)
      Timing::SetScaleForTesting(value);
  }
  if (const char* socket = TestHookVariable("VANDRY_TEST_HELPER_TOOL_SOCKET"))
    SetHelperToolSocketPath(socket);
  if (const char* own = TestHookVariable("VANDRY_TEST_HELPER_TOOL_OWN_UID"))
    SetHelperToolAcceptsOwnUidForTesting(std::string(own) == "1");
  // The stand-in takes pkexec's place: what pkexec would run follows it.
  if (const char* program = TestHookVariable("VANDRY_TEST_AUTHORIZATION_COMMAND"))
    SetAuthorizationCommand({program, "/bin/true"});
  if (const char* program = TestHookVariable("VANDRY_TEST_BLESS_COMMAND")) {
    std::vector<std::string> argv = HelperToolBlessCommand();
    // Only the program is replaced; the arguments after it stay, so the vector must have a first
    // entry.
    argv[0] = program;
    SetHelperToolBlessCommand(argv);
  }
  if (const char* program = TestHookVariable("VANDRY_TEST_PRIVILEGED_EXEC_COMMAND"))
    SetPrivilegedExecCommand({program});
}

}  // namespace platform
