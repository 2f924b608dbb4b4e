#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "testbed/support/test_support.h"

namespace testsupport {

// `Fixture` whose tests run in a mount namespace of their own
// (UnshareMounts), so that they may mount a full or read-only volume where
// the code under test writes; a test skips where the process may not have
// one. The namespace is entered before the fixture's own set-up starts
// anything: a process with threads cannot leave its namespace.
template <class Fixture>
class WithOwnMounts : public Fixture {
 protected:
  void SetUp() override {
    if (!UnshareMounts())
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    Fixture::SetUp();
  }
};

}  // namespace testsupport
