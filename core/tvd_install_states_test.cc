#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/qfx_library.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "platform/code_signature.h"
#include "testbed/signing/signing.h"
#include "testbed/support/test_support.h"

namespace {

using Texts = std::vector<std::string>;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The signed package-install library double at `path`.
void PlaceLibrary(
    const std::string& path,
    const std::function<void(const std::string&)>& sign = [](const std::string& p) {
      testbed::SignFile(p, testbed::MakerIdentity());
    }) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(VANDRY_FAKE_QFX, path,
                             std::filesystem::copy_options::overwrite_existing);
  if (sign)
    sign(path);
}

// The elevated states run in a process with administrator rights; the maker's
// test root is the signing anchor.
class TvdInstallStatesTest : public coretest::WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    context_->isAdmin = true;
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
  }
  void TearDown() override {
    platform::SetCodeSigningAnchorPath("");
    WorkflowFixture::TearDown();
  }

  // The library step on the test's thread, silent so a failure prints its code.
  std::string SilentLibraryStep() {
    context_->isSilent = true;
    manager_->setCurrentState(DOWNLOADING_QFX);
    Forget();
    testing::internal::CaptureStdout();
    manager_->handleDownloadQFXState();
    return testing::internal::GetCapturedStdout();
  }

  std::string DownloadFolder() { return context_->getTempExtractionPath() + "/RUVID"; }
  std::string EsdLibrary() const { return bundleFolder_ + "/resources/TalvoQFX.dylib"; }
};

TEST_F(TvdInstallStatesTest, APreDeliveredLayoutIsReadThroughTheRealReader) {
  record_->tvdVersion = "5.2.0.13";
  record_->tvdPlatform = "macarm64";
  WorkflowManager plain(*context_, context_->neighbours());
  EXPECT_FALSE(plain.initializeApplicationXML(""));
  EXPECT_TRUE(Calls("TvdApplication::").empty());
  EXPECT_TRUE(plain.initializeApplicationXML("/layout/packages/ApplicationInfo.xml"));
  EXPECT_EQ(Calls("TvdApplication::"), Texts{"TvdApplication::parseApplicationInfoXMLFromPath("
                                             "/layout/packages/ApplicationInfo.xml)"});
  EXPECT_EQ(plain.tvdApplication.tvdVersion, "5.2.0.13");
  EXPECT_EQ(plain.tvdApplication.tvdPlatform, "macarm64");
  record_->applicationInfoReadable = false;
  EXPECT_FALSE(plain.initializeApplicationXML("/layout/packages/ApplicationInfo.xml"));
}

TEST_F(TvdInstallStatesTest, APreDeliveredRunSkipsTheDescriptionAndWeighsTheClient) {
  for (int32_t source : {1, 5}) {
    context_->installSource = source;
    record_->asyncProductCount = 3;
    EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_AND_LOAD_QFX);
    EXPECT_EQ(PageMessages(), Texts{"updateTVDInstallWeightage(70)"});
    EXPECT_TRUE(Calls("AssetDownloader::").empty());
    EXPECT_TRUE(Calls("TvdApplication::").empty());
  }
}

TEST_F(TvdInstallStatesTest, TheDescriptionsParseDecidesTheNextStep) {
  record_->tvdVersion = "5.2.0.13";
  record_->totalAssetSize = 55000000;
  context_->config.initFromXml("<config><isInAppInstaller>true</isInAppInstaller></config>");
  EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_AND_LOAD_QFX);
  EXPECT_EQ(Calls("MessageGateway::setTvdVersion"),
            Texts{"MessageGateway::setTvdVersion(5.2.0.13)"});
  EXPECT_EQ(PageMessages(),
            (Texts{"updateTVDProgress(2)",
                   "updateInstallWeightage({\"asyncWeightage\":\"72\",\"productWeightage\":\"1\","
                   "\"tvdWeightage\":\"27\"})"}));

  struct Case {
    int32_t result;
    bool translated;
    const char* printed;
  } cases[] = {
      {1, false, "Installation failed with error code: 48\n"},
      {2, false, "Installation failed with error code: 48\n"},
      {1, true, "Installation failed with error code: 48\n"},
      {2, true, "Installation failed with error code: 25\n"},  // the wrong build for the machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " translated " << c.translated);
    record_->applicationInfoResult = c.result;
    context_->processorKind = c.translated ? 2 : 1;
    EXPECT_EQ(SilentStep(DOWNLOAD_TVD_APPLICATION_XML), c.printed);
    EXPECT_TRUE(Calls("MessageGateway::setTvdVersion").empty());
    EXPECT_TRUE(Has(KepLog(), c.result == 2
                                  ? "Failed to get application nodes in applicationInfo xml"
                                  : "Failed in reading applicationInfo xml"));
  }

  // A failed download raised its own error: nothing is read, the state stays.
  context_->isSilent = false;
  record_->applicationsXmlDownloaded = false;
  EXPECT_EQ(Step(DOWNLOAD_TVD_APPLICATION_XML), DOWNLOAD_TVD_APPLICATION_XML);
  EXPECT_TRUE(Calls("TvdApplication::").empty());
  EXPECT_TRUE(Has(KepLog(), "Failed in  downloading application xml at path "));
}

TEST_F(TvdInstallStatesTest, TheWeightagesFollowTheKindOfInstaller) {
  // An in-app installer shares the bar by size.
  context_->config.initFromXml(
      "<config><isInAppInstaller>true</isInAppInstaller><productSize>0</productSize></config>");
  manager_->updateInstallWeightage(55000000);
  EXPECT_EQ(PageMessages(),
            Texts{"updateInstallWeightage({\"asyncWeightage\":\"72\",\"productWeightage\":\"1\","
                  "\"tvdWeightage\":\"27\"})"});

  // Otherwise the page keeps its own unless asynchronous install is unsupported.
  context_->config.initFromXml("<config/>");
  Forget();
  record_->asyncInstallSupported = true;
  manager_->updateInstallWeightage(55000000);
  EXPECT_TRUE(PageMessages().empty());
  EXPECT_TRUE(Has(KepLog(), "Inside updateInstallWeightage, installWeightage is default"));
  record_->asyncInstallSupported = false;
  manager_->updateInstallWeightage(55000000);
  EXPECT_EQ(PageMessages(),
            Texts{"updateInstallWeightage({\"asyncWeightage\":\"0\",\"productWeightage\":\"0\","
                  "\"tvdWeightage\":\"100\"})"});
}

TEST_F(TvdInstallStatesTest, AMachineCopyAsNewAsThePackageIsUsed) {
  PlaceLibrary(MachineQFXLibraryPath());
  // The double is 5.2.0.13: an equal package version keeps the machine copy.
  manager_->tvdApplication.bootstrapperVersion = "5.2.0.13";
  EXPECT_EQ(SilentLibraryStep(), "");
  EXPECT_EQ(manager_->getCurrentState(), INSTALL_TVD);
  EXPECT_TRUE(manager_->qfxLibrary().isLoaded());
  EXPECT_TRUE(Calls("AssetDownloader::").empty());
  EXPECT_TRUE(Has(KepLog(), "QFX dll is latest on machine"));
  EXPECT_TRUE(testsupport::Inspect(DownloadFolder() + "/TalvoQFX.dylib").exists);
}

TEST_F(TvdInstallStatesTest, ThePackagesMarkerChoosesTheLibrary) {
  PlaceLibrary(MachineQFXLibraryPath());
  manager_->tvdApplication.bootstrapperVersion = "5.2.0.14";
  manager_->tvdApplication.bootstrapperManifestUrl = "https://cdn.example/ruvid.xml";
  struct Case {
    int markers;
    bool loads;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markers);
    // The package lays a signed library beside each marker, and an unsigned
    // one at its top.
    record_->downloadPackage = [&c](const std::string&, const std::string& folder) {
      PlaceLibrary(folder + "/TalvoQFX.dylib", nullptr);
      for (int i = 0; i < c.markers; ++i) {
        const std::string inner = folder + "/set" + std::to_string(i);
        PlaceLibrary(inner + "/TalvoQFX.dylib");
        testsupport::WriteFile(inner + "/package.qfxx", "marker");
      }
      return true;
    };
    WorkflowManager manager(*context_, context_->neighbours());
    manager.tvdApplication = manager_->tvdApplication;
    context_->isSilent = true;
    Forget();
    testing::internal::CaptureStdout();
    const bool loaded = manager.validateQFXLibrary();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Calls("AssetDownloader::"),
              Texts{"AssetDownloader::downloadPackage(https://cdn.example/ruvid.xml," +
                    DownloadFolder() + ")"});
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(printed, c.loads ? "" : "Installation failed with error code: 42\n");
  }

  // A failed package download raised its own error.
  record_->downloadPackage = [](const std::string&, const std::string&) { return false; };
  EXPECT_FALSE(manager_->validateQFXLibrary());
  EXPECT_TRUE(Has(KepLog(), "Failed in download QFX "));
}

TEST_F(TvdInstallStatesTest, ALibraryThatFailsItsCheckIsNeverLoaded) {
  context_->installSource = 1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    const char* printed;
    const char* detail;
  } cases[] = {
      {"unsigned", [](const std::string& p) { PlaceLibrary(p, nullptr); },
       "Installation failed with error code: 42\n", ""},
      {"another anchor",
       [](const std::string& p) {
         PlaceLibrary(
             p, [](const std::string& f) { testbed::SignFile(f, testbed::OtherAnchorIdentity()); });
       },
       "Installation failed with error code: 42\n", ""},
      {"not the maker",
       [](const std::string& p) {
         PlaceLibrary(
             p, [](const std::string& f) { testbed::SignFile(f, testbed::StrangerIdentity()); });
       },
       "Installation failed with error code: 72\n", ""},
      {"not a library",
       [](const std::string& p) {
         testsupport::WriteFile(p, "not a shared object");
         testbed::SignFile(p, testbed::MakerIdentity());
       },
       "Installation failed with error code: 1\n", "QFXLoadFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(EsdLibrary());
    std::filesystem::remove(EsdLibrary() + ".p7s");
    c.place(EsdLibrary());
    WorkflowManager manager(*context_, context_->neighbours());
    context_->isSilent = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.validateQFXLibrary());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_FALSE(manager.qfxLibrary().isLoaded());
    EXPECT_EQ(manager.sharedState().errorDetail, c.detail);
  }
  EXPECT_TRUE(Has(KepLog(),
                  "QFX Validation Failed:Process certificate didnt match to Talvo "
                  "certificate! CANameChain: "));
  EXPECT_TRUE(Has(KepLog(), "could not get the CANameChain of the library " + EsdLibrary()));
}

TEST_F(TvdInstallStatesTest, ASilentRunWithoutDescriptionUsesAnyReadableMachineCopy) {
  PlaceLibrary(MachineQFXLibraryPath());
  context_->isSilent = true;
  EXPECT_EQ(Step(DOWNLOAD_AND_LOAD_QFX), DOWNLOADING_QFX);
  // The library step runs on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manager_->getCurrentState() == DOWNLOADING_QFX &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager_->getCurrentState(), INSTALL_TVD);
  EXPECT_TRUE(manager_->qfxLibrary().isLoaded());
  EXPECT_TRUE(Calls("AssetDownloader::").empty());
  EXPECT_EQ(Record().tvdInstallPercent, 5.0f);
}

}  // namespace
