#pragma once

#include <string>

// The platform's name in the package service's queries and answers:
// "macarm64" when the process runs translated, else "osx10".
std::string getPlatformName();
