#pragma once

namespace platform {

// The one gate of every test-only environment variable (platform/test_overrides.h
// lists the host overrides; the deployment settings' test variables use it too).
//
// The value of `name`, or null when it is unset or empty, when the build has no
// test hooks (configured with VANDRY_TEST_HOOKS=OFF, the default), or when the
// process was started with changed privileges (secure execution).
const char* TestHookVariable(const char* name);

// Whether this build honours test-only variables at all.
bool TestHooksBuiltIn();

}  // namespace platform
