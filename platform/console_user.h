#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// A user account as the host knows it.
struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The user sitting at the machine: the active session of seat0 (logind), else the
// user who asked for elevation (SUDO_UID, then PKEXEC_UID). Root never counts as a
// console user. Resolved with getpwuid_r: the process never switches its own user.
std::optional<UserAccount> ConsoleUser();

// The account of a uid or of a name (getpwuid_r / getpwnam_r). The console user
// given by a test override is found by both.
std::optional<UserAccount> LookupUser(uid_t uid);
std::optional<UserAccount> LookupUser(const std::string& name);

// The account of the process's effective user.
std::optional<UserAccount> EffectiveUser();

// Test override: a user, or none (std::nullopt). `ClearConsoleUserOverride` returns
// to the real lookup.
void SetConsoleUserForTesting(std::optional<UserAccount> user);
void ClearConsoleUserOverride();
// The override in force (the outer optional is empty when there is none), so a
// test can put back what it found.
std::optional<std::optional<UserAccount>> ConsoleUserOverride();

}  // namespace platform
