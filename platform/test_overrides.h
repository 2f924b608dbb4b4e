#pragma once

namespace platform {

// Test-only. Tests run the real installer program, so the host overrides they
// use in-process reach a program they start through the environment, read
// once here at start-up:
//
//   VANDRY_TEST_ROOT                 the system root (SetRootForTesting)
//   VANDRY_TEST_MOUNT_TABLE          the mount table (SetMountTablePathForTesting)
//   VANDRY_TEST_BLOCK_DEVICES        loop devices' folder (SetBlockDeviceFolderForTesting)
//   VANDRY_TEST_DISK_IMAGE_TOOL      the attach/detach tool (SetDiskImageTool)
//   VANDRY_TEST_CONSOLE_USER         "none", or "uid:gid:name:home" (SetConsoleUserForTesting)
//   VANDRY_TEST_PLAIN_USER           "1": root looks like a plain user (SetPlainUserForTesting)
//   VANDRY_TEST_MACHINE_WIDE_PREFIX  the machine-wide prefix (SetMachineWidePrefixForTesting)
//   VANDRY_TEST_TIME_SCALE           a positive number (Timing::SetScaleForTesting)
//   VANDRY_TEST_HELPER_TOOL_SOCKET   the privileged helper's socket (SetHelperToolSocketPath)
//   VANDRY_TEST_HELPER_TOOL_OWN_UID  "1": a helper of this user is trusted too
//   VANDRY_TEST_AUTHORIZATION_COMMAND, VANDRY_TEST_BLESS_COMMAND,
//   VANDRY_TEST_PRIVILEGED_EXEC_COMMAND
//                                    a program standing in for the authorization
//                                    prompt, the helper's installation and the
//                                    privileged start (platform/helper_tool.h);
//                                    it gets the arguments pkexec would get
//
// Without these variables nothing changes. They are read through
// TestHookVariable (platform/test_hooks.h): a build without test hooks (the
// default) never reads them, and a process started with changed privileges
// (secure execution) ignores them.
void ApplyTestOverridesFromEnvironment();

}  // namespace platform
