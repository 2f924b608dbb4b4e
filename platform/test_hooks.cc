#include "platform/test_hooks.h"

#include <sys/auxv.h>

#include <cstdlib>

// This file holds nothing but the gate, so a program may link its own copy
// built without VANDRY_TEST_HOOKS in place of the library's: that is how the
// build makes the hook-less installer its tests run.

namespace platform {

const char* TestHookVariable(const char* name) {
#ifdef VANDRY_TEST_HOOKS
  if (getauxval(AT_SECURE) != 0)
    return nullptr;
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

bool TestHooksBuiltIn() {
#ifdef VANDRY_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace platform
