/*
 * Applies the environment's test overrides before the bootstrapper, whose result becomes the exit
 * status.
 */
#include "core/bootstrapper_main.h"
#include "platform/test_overrides.h"

int main(int argc, char** argv) {
  platform::ApplyTestOverridesFromEnvironment();
  return runBootstrapper(argc, argv);
}
