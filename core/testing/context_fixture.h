#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/recording_neighbours.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/support/test_support.h"

namespace coretest {

// A machine of the test's own for the application context: a root with the
// console user's home, the machine-wide prefix (so the temporary folder is
// ROOT/tmp), an installer bundle the running executable seems to lie in, an
// empty mount table, scaled time and recording neighbours. The installation
// locks' sets a workflow made on that machine are removed afterwards.
class ContextFixture : public ::testing::Test {
 protected:
  static constexpr const char* kBundleName = "Vandry Installer.app";

  void SetUp() override;
  void TearDown() override;
  // Changes the recording neighbours before the context takes them (a test
  // puts real operations in place of some).
  virtual void AdjustNeighbours(Neighbours&) {}

  // The bundle's Contents/Resources/config.xml.
  void WriteConfig(const std::string& sapCode, const std::string& extraElements = "");
  // The pre-delivered layout beside the bundle: packages, products and the
  // package-install library.
  void MakePreDeliveredLayout();
  // The installed desktop client's executable.
  void InstallDesktopClient();
  // The argument vector of a run with these arguments (the program first).
  char** Arguments(const std::vector<std::string>& arguments);
  int ArgumentCount() const { return static_cast<int>(argv_.size()) - 1; }

  testsupport::TempDir root_;
  std::string home_;
  std::string bundleFolder_;  // what holds the bundle
  std::shared_ptr<CallRecord> record_ = std::make_shared<CallRecord>();

 private:
  testbed::MountTableFixture mounts_{root_.path()};
  std::vector<std::string> argumentTexts_;
  std::vector<char*> argv_;
};

}  // namespace coretest
