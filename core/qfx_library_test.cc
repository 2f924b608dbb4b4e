/*
 * Runs QFXLibrary, the version lookup and the statistics conversion against a fake package-install
 * library. The fixture puts a fresh unsigned copy in a temporary folder, and each test signs or
 * spoils it before loading. Two files steer and observe the fake: "script" tells it what to
 * report, and "loads" gains a line per load, which is how tests prove that a refused file never
 * ran. The signing anchor, the root folder and g_callbacks are process-wide, so tests set them
 * before use and put them back afterwards.
 */
#include "core/qfx_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/qfx_download_statistics.h"
#include "nelvoutils/crypt_utils.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "platform/code_signature.h"
#include "platform/host_root.h"
#include "platform/sealed_file.h"
#include "testbed/signing/signing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

// The names run from the signing certificate up to the root, joined by "{|}".
const std::string kMakerChain =
    "Developer ID Application: Talvo Systems, Inc. (TVD8Q2){|}Talvo Test Code Signing "
    "CA{|}Talvo Test Root CA";

class QFXLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any load, since chains are judged against this anchor.
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
    library_ = dir_ / QFXLibrary::kFileName;
    std::filesystem::copy_file(build_paths::kFakeQfx, library_);
    // Both variables must be in place before the fake is loaded, because it finds its two files
    // through them.
    setenv("VANDRY_FAKE_QFX_LOADS", (dir_ / "loads").c_str(), 1);
    setenv("VANDRY_FAKE_QFX_SCRIPT", (dir_ / "script").c_str(), 1);
  }
  void TearDown() override { platform::SetCodeSigningAnchorPath(""); }

  // How often the fake library has been loaded into this process.
  size_t Loads() const {
    std::string text = testsupport::ReadFile(dir_ / "loads");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testsupport::TempDir dir_;
  std::string library_;
};

// Records every progress record the library hands over and answers from a list.
struct CallbackLog {
  std::vector<QFXProgressRecord> records;
  std::vector<int32_t> answers;
  size_t next = 0;
};
// The callback type is a plain C function pointer without a context argument, so the current log
// has to be reachable globally. Set it before starting a workflow.
CallbackLog* g_callbacks = nullptr;

int32_t RecordingCallback(QFXProgressRecord* record) {
  // Stored by value before any credentials are filled in, so the log shows the record as the
  // library passed it.
  g_callbacks->records.push_back(*record);
  // Once the list runs out, the answer is 0, which lets the library go on.
  int32_t answer = g_callbacks->next < g_callbacks->answers.size()
                       ? g_callbacks->answers[g_callbacks->next++]
                       : 0;
  if (answer == kQFXAnswerRetry && record->status == kQFXStatusProxyAuthentication) {
    // String literals live for the whole process, so the library may read these pointers after the
    // callback has returned.
    record->proxyUserName = "proxy-user";
    record->proxyPassword = "proxy-secret";
  }
  return answer;
}

std::string TakeStatus(const QFXLibrary& qfx) {
  auto getStatus = qfx.function<QFXGetInstallStatus>("qfx_getInstallStatus");
  auto freeString = qfx.function<QFXFreeString>("qfx_freeString");
  char* xml = nullptr;
  EXPECT_EQ(getStatus(&xml), 0);
  std::string text = xml ? xml : "";
  // The library allocated the text, so it must also free it; the call is expected to null the
  // pointer as well.
  freeString(&xml);
  EXPECT_EQ(xml, nullptr);
  return text;
}

TEST_F(QFXLibraryTest, SignedLibraryIsLoadedFromItsSealedCopyAndDrivenThroughEveryFunction) {
  testbed::SignFile(library_, testbed::MakerIdentity());
  // The numbers after "record" are kind, overall percent, status and retry flag. "record 4 50 212
  // 1" therefore reports progress at 50 percent that asks for proxy credentials and allows a
  // retry.
  testsupport::WriteFile(dir_ / "script",
                         "installed 4.1.0.7\n"
                         "record 1 0 0 0\n"
                         "record 4 40 0 0\n"
                         "record 4 50 212 1\n"
                         "record 5 90 0 0\n"
                         "record 2 100 0 0\n"
                         "final 0\n"
                         "bundle 4.2.0.1 " +
                             dir_ / "Talvo Vandry.app" + "\n");
  // The library carries its version where the installer reads it.
  std::array<int64_t, 5> version{};
  // The version is read from the file itself; the load count of 1 further down shows that this
  // does not load the library.
  ASSERT_TRUE(NelvoUtils::FileUtils::GetDynamicLibraryVersion(library_, version, nullptr));
  EXPECT_EQ(version, (std::array<int64_t, 5>{5, 2, 0, 13, 0}));

  QFXLibrary qfx;
  std::string chain;
  ASSERT_EQ(qfx.load(library_, chain), QFXLibrary::LoadResult::kLoaded);
  EXPECT_EQ(chain, kMakerChain);
  EXPECT_EQ(Loads(), 1u);

  // The object the loader holds is the sealed copy, not the file.
  auto create = qfx.function<QFXCreateLibraryRef>("qfx_createLibraryRef");
  ASSERT_NE(create, nullptr);
  Dl_info info{};
  // dladdr reports the name under which the object was loaded, which for a sealed copy is a
  // descriptor path.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(create), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname).rfind("/proc/self/fd/", 0), 0u) << info.dli_fname;

  auto packages = qfx.function<QFXGetInstalledPackagesInfo>("qfx_getInstalledPackagesInfo");
  auto freeRef = qfx.function<QFXFreeLibraryRef>("qfx_freeLibraryRef");
  auto freeString = qfx.function<QFXFreeString>("qfx_freeString");
  void* handle = nullptr;
  ASSERT_EQ(create(&handle, "/opt/Utilities/Talvo Vandry/"), 0);
  char* xml = nullptr;
  ASSERT_EQ(packages(handle, &xml), 0);
  EXPECT_NE(std::string(xml).find("<version>4.1.0.7</version>"), std::string::npos);
  freeString(&xml);
  EXPECT_EQ(freeRef(&handle), 0);
  EXPECT_EQ(handle, nullptr);

  CallbackLog log;
  // One answer per scripted record. The third record carries status 212, so answering 5 there
  // makes the callback supply the credentials.
  log.answers = {0, 0, kQFXAnswerRetry, 0, 0};
  g_callbacks = &log;
  // Both workflows below use this request, so its texts must outlive the two calls.
  QFXInstallRequest request{kQFXSourceDownload, &RecordingCallback, "<application/>", "", ""};
  int32_t word = 0;
  auto start = qfx.function<QFXStartWorkflow>("qfx_startWorkflow");
  EXPECT_EQ(start(&request, &word), kQFXStatusInstalled);
  ASSERT_EQ(log.records.size(), 5u);
  EXPECT_EQ(log.records[0].kind, kQFXDownloadStarted);
  EXPECT_EQ(log.records[1].kind, kQFXProgress);
  EXPECT_FLOAT_EQ(log.records[1].overallPercent, 40.0f);
  EXPECT_EQ(log.records[2].status, kQFXStatusProxyAuthentication);
  EXPECT_EQ(log.records[2].retryAllowed, 1);
  EXPECT_EQ(log.records[3].kind, kQFXInstallStarted);
  EXPECT_EQ(log.records[4].kind, kQFXDownloadEnded);
  std::string status = TakeStatus(qfx);
  // The fake echoes the answers it received, 5 being the retry. The proxy user in the next check
  // proves that it also read what the callback wrote into the record.
  EXPECT_NE(status.find("<param name=\"answers\">0,0,5,0,0</param>"), std::string::npos);
  EXPECT_NE(status.find("<param name=\"proxyUser\">proxy-user</param>"), std::string::npos);
  EXPECT_TRUE(testsupport::Inspect(dir_ / "Talvo Vandry.app/Contents/Info.plist").exists);

  // Stopping from the callback cancels; the data variant passes its document on.
  testsupport::WriteFile(dir_ / "script", "record 4 10 0 0\nrecord 4 20 0 0\n");
  CallbackLog stopped;
  stopped.answers = {kQFXAnswerStop};
  g_callbacks = &stopped;
  auto startWithData = qfx.function<QFXStartWorkflowWithData>("qfx_startWorkflowWithData");
  EXPECT_EQ(startWithData(&request, "<data><sourcePath>/x</sourcePath></data>", &word),
            kQFXStatusCancelled);
  EXPECT_EQ(stopped.records.size(), 1u);
  EXPECT_NE(TakeStatus(qfx).find("<param name=\"data\">given</param>"), std::string::npos);
  // The logs are locals of this test, so the global pointer must not outlive them.
  g_callbacks = nullptr;
}

TEST_F(QFXLibraryTest, RefusedFilesAreNeverLoaded) {
  testsupport::LogCapture capture;
  struct Case {
    const char* name;
    // A plain function pointer is enough, because none of the lambdas below captures anything.
    void (*prepare)(const std::string& path);
    QFXLibrary::LoadResult expected;
  };
  const Case cases[] = {
      {"unsigned", [](const std::string&) {}, QFXLibrary::LoadResult::kNoChain},
      {"tampered",
       [](const std::string& path) {
         // The signature is made first and one byte is appended afterwards, so it no longer
         // matches the file.
         testbed::SignFile(path, testbed::MakerIdentity());
         testsupport::WriteFile(path, testsupport::ReadFile(path) + "x");
       },
       QFXLibrary::LoadResult::kNoChain},
      {"other anchor",
       [](const std::string& path) { testbed::SignFile(path, testbed::OtherAnchorIdentity()); },
       QFXLibrary::LoadResult::kNoChain},
      {"no code-signing purpose",
       [](const std::string& path) { testbed::SignFile(path, testbed::MailOnlyIdentity()); },
       QFXLibrary::LoadResult::kNoChain},
      {"garbage signature",
       [](const std::string& path) { testsupport::WriteFile(path + ".p7s", "not a signature"); },
       QFXLibrary::LoadResult::kNoChain},
      {"another publisher",
       [](const std::string& path) { testbed::SignFile(path, testbed::StrangerIdentity()); },
       QFXLibrary::LoadResult::kNotMaker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature lies beside the library as a .p7s file. Left over from the previous case, it
    // would spoil the next one; removing a missing file is no error.
    std::filesystem::remove(library_ + ".p7s");
    std::filesystem::copy_file(build_paths::kFakeQfx, library_,
                               std::filesystem::copy_options::overwrite_existing);
    c.prepare(library_);
    QFXLibrary qfx;
    std::string chain;
    EXPECT_EQ(qfx.load(library_, chain), c.expected);
    EXPECT_FALSE(qfx.isLoaded());
    // Looking up a function without a loaded library gives null, not a crash.
    EXPECT_EQ(qfx.function<QFXStartWorkflow>("qfx_startWorkflow"), nullptr);
  }
  EXPECT_EQ(Loads(), 0u);
  // Every refusal before the publisher test says why, lower-cased.
  EXPECT_EQ(capture.messagesAt(nelvo::kLogError).size(), 5u);
}

TEST_F(QFXLibraryTest, RewritingTheFileAfterTheCheckChangesNothingLoaded) {
  testbed::SignFile(library_, testbed::MakerIdentity());
  // Works with the sealed copy directly, because QFXLibrary::load checks and loads in one call and
  // leaves no moment to rewrite the file in between. The bound is 64 MiB, far above the fake's
  // size.
  std::optional<platform::SealedFile> copy = platform::SealedFile::Copy(library_, 64 << 20);
  ASSERT_TRUE(copy.has_value());
  std::string chain;
  ASSERT_FALSE(CryptUtils::GetCANameChain(*copy, chain));

  // Replaced after the check: the file is no library any more.
  testsupport::WriteFile(library_, "#!/bin/sh\necho replaced\n");
  NativeLibrary fromFile;
  // The path now holds a shell script, so loading by path fails while the copy still loads.
  EXPECT_FALSE(fromFile.load(library_));
  NativeLibrary fromCopy;
  ASSERT_TRUE(fromCopy.load(copy->Path()));
  EXPECT_NE(fromCopy.getSymbol("qfx_startWorkflow"), nullptr);
  EXPECT_EQ(Loads(), 1u);

  // Nor can the copy itself be changed.
  EXPECT_LT(write(copy->fd(), "x", 1), 0);
  EXPECT_NE(ftruncate(copy->fd(), 0), 0);
}

TEST_F(QFXLibraryTest, LoadingTwiceKeepsTheFirstLibrary) {
  testbed::SignFile(library_, testbed::MakerIdentity());
  QFXLibrary qfx;
  std::string chain;
  ASSERT_EQ(qfx.load(library_, chain), QFXLibrary::LoadResult::kLoaded);
  // The path does not exist, so kLoaded proves that the second call never looks at it.
  EXPECT_EQ(qfx.load(dir_ / "missing.dylib", chain), QFXLibrary::LoadResult::kLoaded);
  EXPECT_NE(qfx.function<QFXStartWorkflow>("qfx_startWorkflow"), nullptr);
  EXPECT_EQ(Loads(), 1u);
  EXPECT_TRUE(qfx.unload());
  EXPECT_FALSE(qfx.isLoaded());
  // A fresh load after the unload checks and loads again.
  ASSERT_EQ(qfx.load(library_, chain), QFXLibrary::LoadResult::kLoaded);
  // A count of 2 requires that the unload really removed the object, since a resident one would
  // only gain a reference.
  EXPECT_EQ(Loads(), 2u);
}

// Adds a temporary root under which the known folders resolve, so the machine copy's path lies
// inside the test's own tree. Only the folder is created here; each test puts its own library
// there.
class InstalledVersionTest : public QFXLibraryTest {
 protected:
  void SetUp() override {
    QFXLibraryTest::SetUp();
    // Must come before the path is computed, or it would point into the real system.
    platform::SetRootForTesting(root_.path());
    machineCopy_ = MachineQFXLibraryPath();
    ASSERT_EQ(machineCopy_,
              root_.path() + "/var/lib/Talvo/Talvo Desktop Common/Core/TalvoQFX.dylib");
    std::filesystem::create_directories(std::filesystem::path(machineCopy_).parent_path());
    testsupport::WriteFile(dir_ / "script", "installed 4.1.0.7\n");
  }
  void TearDown() override {
    platform::SetRootForTesting("");
    QFXLibraryTest::TearDown();
  }

  testsupport::TempDir root_;
  std::string machineCopy_;
};

TEST_F(InstalledVersionTest, ReadThroughTheSignedMachineCopy) {
  std::filesystem::copy_file(build_paths::kFakeQfx, machineCopy_);
  testbed::SignFile(machineCopy_, testbed::MakerIdentity());
  std::string version;
  ASSERT_TRUE(getInstalledApplicationVersion(version));
  EXPECT_EQ(version, "4.1.0.7");

  // Without the desktop client installed there is no version.
  testsupport::WriteFile(dir_ / "script", "");
  // A sentinel that shows a failed call leaves the output untouched.
  version = "kept";
  EXPECT_FALSE(getInstalledApplicationVersion(version));
  EXPECT_EQ(version, "kept");
}

TEST_F(InstalledVersionTest, AnUnsignedMachineCopyGivesNoVersionAndIsNeverLoaded) {
  testsupport::LogCapture capture;
  std::filesystem::copy_file(build_paths::kFakeQfx, machineCopy_);
  std::string version;
  EXPECT_FALSE(getInstalledApplicationVersion(version));
  // The returned false alone could also come from a loaded library without a version; the zero
  // count rules that out.
  EXPECT_EQ(Loads(), 0u);
  EXPECT_TRUE(capture.contains(
      "getInstalledApplicationVersion: Failed to load QFX library at path: " + machineCopy_));
}

TEST_F(InstalledVersionTest, ASignedLibraryWithoutTheFunctionsIsInvalid) {
  testsupport::LogCapture capture;
  // Any signed shared library that is not the package-install library.
  std::filesystem::copy_file(VANDRY_SIGNED_STRANGER_LIBRARY, machineCopy_);
  // With the maker's signature the load itself succeeds, so only the missing functions can cause
  // the failure.
  testbed::SignFile(machineCopy_, testbed::MakerIdentity());
  std::string version;
  EXPECT_FALSE(getInstalledApplicationVersion(version));
  EXPECT_TRUE(capture.contains("getInstalledApplicationVersion: Invalid QFX library at path: " +
                               machineCopy_));
}

// Each field set alone, so a conversion that reads a neighbouring offset shows.
TEST(DownloadStatisticsTest, EachFigureComesFromItsOwnFieldOfTheRecord) {
  const char* detail = "SegmentValidationFailed";
  struct Case {
    // std::function is needed because one of the lambdas captures detail.
    std::function<void(QFXProgressRecord&)> set;
    // The expected values are in the order percent, rate, click time and detail.
    DownloadStatistics expected;
  } cases[] = {
      {[](QFXProgressRecord& r) { r.downloadPercent = 42.5f; }, {42.5f, 0, 0, ""}},
      {[](QFXProgressRecord& r) { r.downloadRate = 1250.75f; }, {0, 1250.75f, 0, ""}},
      {[](QFXProgressRecord& r) { r.clickTime = 1765812345; }, {0, 0, 1765812345, ""}},
      {[&](QFXProgressRecord& r) { r.detail = detail; }, {0, 0, 0, detail}},
      {[](QFXProgressRecord&) {}, {0, 0, 0, ""}},
  };
  for (const Case& c : cases) {
    // Value-initialization makes the unset figures 0 and the detail null, which the last case
    // relies on.
    QFXProgressRecord record{};
    // Neighbouring fields hold values that must not leak into the figures.
    record.overallPercent = 99;
    // If the conversion read offset 0 in place of 8, the first case would give 99 instead of 42.5.
    record.status = 207;
    record.secondaryStatus = 3;
    c.set(record);
    const DownloadStatistics got = DownloadStatisticsFromRecord(record);
    // Exact comparison of floats is fine here: 42.5 and 1250.75 are exact in binary and are only
    // copied.
    EXPECT_EQ(got.completedBeforeCancel, c.expected.completedBeforeCancel);
    EXPECT_EQ(got.downloadRate, c.expected.downloadRate);
    EXPECT_EQ(got.buttonClickTime, c.expected.buttonClickTime);
    EXPECT_EQ(got.subErrorDetail, c.expected.subErrorDetail);
  }
}

}  // namespace
