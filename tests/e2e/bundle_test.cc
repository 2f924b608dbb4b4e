// What the built bundle carries besides the program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/executable_path.h"
#include "platform/spawn.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "testbed/support/build_paths.h"

namespace {

// The shared libraries a program or library needs, as the loader finds them.
std::string NeededLibraries(const std::string& file) {
  platform::SpawnRequest request;
  request.argv = {"/usr/bin/ldd", file};
  std::string out, err;
  const std::optional<platform::ProcessExit> exit =
      platform::RunProcessCapturing(request, out, err);
  EXPECT_TRUE(exit && exit->exited && exit->code == 0) << file << ": " << err;
  return out;
}

// Only a windowed run maps the window toolkit and its web engine: the program
// does not need them, its window library (loaded by a windowed run alone)
// does.
TEST(BundleTest, OnlyTheWindowLibraryNeedsTheWindowToolkit) {
  const std::string contents = std::string(build_paths::kInstallerBundle) + "/Contents";
  const std::string program = NeededLibraries(contents + "/MacOS/vandry-installer");
  const std::string window = NeededLibraries(contents + "/Frameworks/libvandry-window.so");
  for (const char* toolkit :
       {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"}) {
    EXPECT_EQ(program.find(toolkit), std::string::npos) << toolkit << " in\n" << program;
    EXPECT_NE(window.find(toolkit), std::string::npos) << toolkit << " not in\n" << window;
  }
}

// The sign-in library and the installer's sign-in rows find their deployment
// file in the bundle's resources, beside the program's folder.
TEST(BundleTest, TheSignInDeploymentFileIsReadFromTheBundle) {
  unsetenv("VANDRY_KVL_DEPLOYMENT_FILE");
  platform::SetExecutablePathForTesting(std::string(build_paths::kInstallerBundle) +
                                        "/Contents/MacOS/vandry-installer");
  const talvo::kvl::internal::KvlDeploymentSettings settings =
      talvo::kvl::internal::GetKvlDeploymentSettings();
  platform::SetExecutablePathForTesting("");
  EXPECT_FALSE(settings.defaultClientSecret.empty());
  EXPECT_EQ(settings.installerClientIdStage, "VandryInstaller_v1_0");
  EXPECT_EQ(settings.installerClientSecretStage, "5e7d2a90-c1b3-4f68-8d0e-7a9c3b5f1e24");
  EXPECT_EQ(settings.installerWebClientIdStage, "VandryInstallerWeb_v1_0");
  EXPECT_EQ(settings.installerWebClientSecretStage, "9a4c6e81-2d7f-4b39-a5e0-c8f1d3b7296a");
  EXPECT_EQ(settings.installerClientIdTest, "VandryInstaller_test");
  EXPECT_EQ(settings.installerClientSecretTest, "1b9d7f3a-e6c2-4d27-93f5-5e0b7d4c6a89");
  EXPECT_EQ(settings.installerWebClientIdTest, "VandryInstallerWeb_test");
  EXPECT_EQ(settings.installerWebClientSecretTest, "c7e5a3d1-9f0b-4d86-ab21-6c3f8e1d0b57");
  EXPECT_EQ(settings.installerClientIdProduction, "VandryInstaller_v1_0");
  EXPECT_EQ(settings.installerClientSecretProduction, "d2b8f0e6-47a1-4c95-9e3d-1f6a8c0b5d72");
  EXPECT_EQ(settings.installerWebClientIdProduction, "VandryInstallerWeb_v1_0");
  EXPECT_EQ(settings.installerWebClientSecretProduction, "6f3e1c9b-a8d5-4e20-b7c4-5d9e0a2f8b13");
  EXPECT_EQ(settings.delegatedHostStage.rfind("https://", 0), 0u);
  EXPECT_EQ(settings.delegatedHostProduction.rfind("https://", 0), 0u);
}

}  // namespace
