#pragma once

#include <cstdint>
#include <string>

// What system the installer runs on, and opening an address in the user's
// browser. Nothing here keeps state.

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// The running system's version; false (record untouched) when it cannot be read.
bool GetCurrentOSVersion(OSVersion& version);

// "major.minor.patch". Always true.
bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text);

// "Mac OS " and the dotted version: the services expect this name. Always true.
bool GetCurrentOSName(const OSVersion& version, std::string& name);

// The dotted version, with ":" and the bitness appended when asked ("10.15.7:64").
// False when the version cannot be read; false with the bare version when the
// bitness was asked for and cannot be read.
bool GetOSVersionString(std::string& text, bool withBitness);

// 32 when the machine name is exactly "i386", else 64; false when unreadable.
bool GetCurrentOSBitness(int32_t& bitness);

// 1 for a native process, 2 for one running translated. Always true.
bool GetProcessTranslationState(int32_t& state);

// Whether the hardware is Arm: a translated process runs only on Arm, and
// otherwise the machine name says so.
bool IsArmMachine();

// -1 when `a` is older, 0 when equal, 1 when newer (major, minor, patch).
int CompareOSVersions(const OSVersion& a, const OSVersion& b);

// Hands the address to the user's default browser through the host's opener
// (platform/opener.h), without waiting for it. With `addProductParameters`,
// "mv=product" and "mv2=tvdc" are added to its query. The opener never runs
// as root: a root process starts it as the console user. False for an empty
// address, one that would read as an option ("-..."), and when the opener
// cannot be started.
bool OpenURLInDefaultBrowser(const std::string& address, bool addProductParameters);
