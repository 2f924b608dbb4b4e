/*
 * Finds the account of the person at the machine and looks up accounts by uid or name. ConsoleUser
 * takes the first uid that parses from the seat file, SUDO_UID and PKEXEC_UID, in that order, and
 * resolves it through LookupUser. A test override, kept under a mutex, replaces that search and is
 * also consulted by both lookups before the password database.
 */
#include "platform/console_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/host_root.h"

namespace platform {
namespace {

std::mutex g_mutex;
// Kept apart from g_override because an override may itself be "no user", which an empty optional
// alone could not tell from no override.
bool g_overridden = false;
std::optional<UserAccount> g_override;

std::optional<UserAccount> FromPasswd(const passwd& pw) {
  UserAccount account;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  account.name = pw.pw_name ? pw.pw_name : "";
  account.home = pw.pw_dir ? pw.pw_dir : "";
  return account;
}

template <typename Lookup>
std::optional<UserAccount> QueryPasswd(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = lookup(&pw, buffer.data(), buffer.size(), &result);
    // The buffer doubles while the entry does not fit, for instance from 4096 bytes up to 1 MiB;
    // if that is still too small, the lookup finds nothing.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr)
      return std::nullopt;
    // The strings in pw point into buffer, so they are copied into the account before the buffer
    // goes away.
    return FromPasswd(pw);
  }
}

// Reads the flag and the user under one lock, so the two belong to the same override.
std::optional<UserAccount> OverriddenUser(bool* overridden) {
  std::lock_guard lock(g_mutex);
  *overridden = g_overridden;
  return g_override;
}

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  // "12x" fails because parsing stops at the x. 0xFFFFFFFF is refused since it equals (uid_t)-1,
  // which means "no uid". With a 64-bit long, "-3" wraps to a huge value and is refused here too.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFEul)
    return std::nullopt;
  return static_cast<uid_t>(value);
}

// logind keeps the state of each seat in a small key=value file.
std::optional<uid_t> Seat0ActiveUid() {
  std::ifstream in(UnderRoot("/run/systemd/seats/seat0"));
  std::string line;
  while (std::getline(in, line)) {
    static constexpr std::string_view kKey = "ACTIVE_UID=";
    if (line.compare(0, kKey.size(), kKey) == 0)
      return ParseUid(line.c_str() + kKey.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<UserAccount> LookupUser(uid_t uid) {
  bool overridden = false;
  auto user = OverriddenUser(&overridden);
  if (overridden && user && user->uid == uid)
    return user;
  return QueryPasswd([uid](passwd* pw, char* buf, size_t len, passwd** out) {
    return getpwuid_r(uid, pw, buf, len, out);
  });
}

std::optional<UserAccount> LookupUser(const std::string& name) {
  bool overridden = false;
  auto user = OverriddenUser(&overridden);
  if (overridden && user && user->name == name)
    return user;
  return QueryPasswd([&name](passwd* pw, char* buf, size_t len, passwd** out) {
    return getpwnam_r(name.c_str(), pw, buf, len, out);
  });
}

std::optional<UserAccount> EffectiveUser() {
  return LookupUser(geteuid());
}

std::optional<UserAccount> ConsoleUser() {
  bool overridden = false;
  auto user = OverriddenUser(&overridden);
  if (overridden)
    return user;

  std::optional<uid_t> uid = Seat0ActiveUid();
  if (!uid)
    uid = ParseUid(std::getenv("SUDO_UID"));
  if (!uid)
    uid = ParseUid(std::getenv("PKEXEC_UID"));
  // A seat owned by root ends the search here: uid 0 parsed, so the elevation variables were not
  // consulted.
  if (!uid || *uid == 0)
    return std::nullopt;
  return LookupUser(*uid);
}

void SetConsoleUserForTesting(std::optional<UserAccount> user) {
  std::lock_guard lock(g_mutex);
  g_overridden = true;
  g_override = std::move(user);
}

std::optional<std::optional<UserAccount>> ConsoleUserOverride() {
  bool overridden = false;
  std::optional<UserAccount> user = OverriddenUser(&overridden);
  if (!overridden)
    return std::nullopt;
  return user;
}

void ClearConsoleUserOverride() {
  std::lock_guard lock(g_mutex);
  g_overridden = false;
  g_override.reset();
}

}  // namespace platform
