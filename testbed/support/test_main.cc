// The main of every test binary. Before any test runs, the whole process gets a
// machine of its own: a throw-away folder holding the system root, the console
// user's home (the test account's) and the temporary folder, and a machine-wide
// prefix of its own. Whatever a test writes through the host layer, or leaves
// in the temporary folder, lands there, and the folder goes when the process
// ends. Its System V sets are its own too, and go with it. Tests that need
// another machine set their own overrides on top.

#include <gtest/gtest.h>

#include "testbed/support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::ThrowAwayMachine machine;
  return RUN_ALL_TESTS();
}
