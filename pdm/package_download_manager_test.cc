/*
 * Runs whole download operations against a local test server and checks what a client can see of
 * them: states, progress, error trails, log lines and the files on disk. A typical test adds its
 * routes, makes an instance through the handle functions, starts it, polls until the state is
 * final and compares. The fixture owns the server, the log target and the recording client, and so
 * outlives the instances, which are local to the test bodies. Settings that hold for the whole
 * process, such as the signing anchor, the step period and the clock scale, are put back
 * afterwards.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "pdm/package_download_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/testing/pdm_test_data.h"
#include "pdm/validator_base.h"
#include "platform/code_signature.h"
#include "platform/disk_images.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "testbed/fixtures/package_fixture.h"
#include "testbed/server/test_server.h"
#include "testbed/signing/signing.h"
#include "testbed/support/own_mounts.h"
#include "testbed/support/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

namespace fu = NelvoUtils::FileUtils;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Records what the instance hands its client.
class RecordingClient : public IPdmIntercept {
 public:
  // The record points into the instance's own members, so what is needed is copied before
  // returning. The size is checked along with the kind before the cast; anything else is ignored.
  int32_t handleClientAction(int32_t* kind, void* record, uint32_t size) override {
    std::lock_guard hold(mutex_);
    if (*kind == kPdmActionProgress && size == sizeof(PDMStatus))
      progress_.push_back(static_cast<PDMStatus*>(record)->progress);
    if (*kind == kPdmActionError && size == sizeof(PDMErrorInfo))
      errors_.push_back(*static_cast<PDMErrorInfo*>(record));
    return 0;
  }
  std::vector<int32_t> progress() {
    std::lock_guard hold(mutex_);
    return progress_;
  }
  std::vector<PDMErrorInfo> errors() {
    std::lock_guard hold(mutex_);
    return errors_;
  }

 private:
  // The manager thread appends to the lists while the test thread copies them.
  std::mutex mutex_;
  std::vector<int32_t> progress_;
  std::vector<PDMErrorInfo> errors_;
};

// Destroys the instance even when a failed ASSERT leaves the test early. A test may also destroy
// it sooner, since that clears the pointer and makes the second call do nothing.
struct Instance {
  Instance() { createPackageDownloadManager(&pdm); }
  ~Instance() { destroyPackageDownloadManager(&pdm); }
  PackageDownloadManager* pdm = nullptr;
};

// A retryable stop counts as final because nothing moves on from it without the user. The created
// state does not, so a cancelled operation has to be read directly and not through Poll.
bool Final(int32_t state) {
  return state == kPdmStateStoppedRetryable || state == kPdmStateStoppedFatal ||
         state == kPdmStateCompleted || state == kPdmStateCompletedExtractionFailed ||
         state == kPdmStateCompletedExtracted;
}

class PackageDownloadManagerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSegment = 0x40000;  // 256 KiB: not the engine's default

  // The test maker's root becomes the signing anchor, so that signatures made by the testbed can
  // be verified. The logger is set before any instance exists to write to it.
  void SetUp() override {
    PDMLogger::getInstance().setLogger(&logger_, "Bootstrapper");
    temporary_ = platform::MachineWideName("/tmp/");
    platform::SetCodeSigningAnchorPath(testbed::MakerRootPath());
    server_.Start();
  }
  void TearDown() override {
    platform::SetCodeSigningAnchorPath("");
    PDMLogger::getInstance().setLogger(nullptr, "");
  }

  // A zip package of a few entries, its validation file and a manifest
  // pointing at both, served under /pkg/.
  void ServePackage(const std::string& type = "ZIP", const std::string& assetPath = "/pkg.zip") {
    // The two large files add up to 900000 bytes and are stored uncompressed, so with segments of
    // 262144 bytes the package spans at least four of them.
    WriteFile(dir_ / "content/app/one.bin", one_);
    WriteFile(dir_ / "content/app/two.txt", "two");
    WriteFile(dir_ / "content/three.bin", three_);
    // The two large files stored, the small one deflated.
    const testbed::BuiltPackage built = testbed::BuildPackage(
        dir_ / "content", dir_ / "served", "pkg", {.segment_size = kSegment, .stored_above = 1000});
    validationPath_ = built.validation_path;
    packageSize_ = built.size;
    server_.AddRoute("/pkg/pkg.zip", {.body = testbed::Body::File(built.zip_path)});
    server_.AddRoute("/pkg/validation.xml", {.body = testbed::Body::File(validationPath_)});
    // Has to follow the assignment of packageSize_, which Manifest writes into the document as the
    // asset's size.
    manifest_ = Manifest(type, assetPath);
    server_.AddRoute("/pkg/manifest.xml", {.body = testbed::Body::Text(manifest_)});
  }
  // The default actions make the workflow unpack the package as its last state. An empty string
  // leaves them out, so that whatever gets unpacked must come from the overlapped extraction.
  std::string Manifest(const std::string& type, const std::string& assetPath,
                       const std::string& actions = testbed::kExtractActions) {
    return testbed::PackageManifest(server_.url("/pkg/validation.xml"), assetPath, packageSize_,
                                    type, actions);
  }

  // Polls as the client does, every 100 ms, until the operation stops.
  PDMStatus Poll(Instance& instance, int seconds = 30) {
    PDMStatus status;
    // Past the deadline the last state read is returned as it is, so a stuck operation fails the
    // caller's expectation instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Sleeps before each read, so the status is filled at least once whatever the time limit.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      getPackageDownloadManagerStatus(&instance.pdm, status);
    } while (!Final(status.state) && std::chrono::steady_clock::now() < deadline);
    return status;
  }
  PDMErrorInfo Error(Instance& instance) {
    PDMErrorInfo error;
    EXPECT_EQ(getPackageDownloadManagerError(&instance.pdm, error), 0);
    return error;
  }
  // The operation folder means different things by kind: with a manifest URL it receives the
  // unpacked files, while the other kinds also keep the download itself there. The remaining
  // fields are up to the test.
  PDMInitiatorData Initiator(int32_t kind) {
    PDMInitiatorData data;
    data.workflowKind = kind;
    data.client = &client_;
    data.operationUrl = dir_ / "operation";
    return data;
  }
  // Entries starting with a dot are skipped. A temporary folder that cannot be opened gives an
  // empty list too, which for these tests equally means that nothing was left behind.
  std::vector<std::string> OperationFolders() {
    std::vector<std::string> found;
    if (DIR* folder = opendir(temporary_.c_str())) {
      while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
          found.push_back(entry->d_name);
      }
      closedir(folder);
    }
    return found;
  }
  // Strictly growing, since reportProgress drops a value equal to the one before.
  static void ExpectGrowing(const std::vector<int32_t>& progress) {
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_GT(progress[i], progress[i - 1]) << i;
  }

  // Declared first and so destroyed last: the server's routes point at files in this folder.
  testsupport::TempDir dir_;
  testsupport::RecordingLogTarget log_{"pdm-instance-test"};
  nelvo::Logger logger_{"pdm-instance-test"};
  testbed::TestServer server_;
  // Instances hold a bare pointer to it through the initiator data, so it has to outlive them.
  RecordingClient client_;
  std::string temporary_;  // the temporary folder, with the machine-wide prefix
  std::string one_ = Noise(600000, 11), three_ = Noise(300000, 12);
  uint64_t packageSize_ = 0;
  std::string validationPath_;
  std::string manifest_;
};

// Follows the manifest URL kind through all its states: the package is downloaded into a temporary
// folder, unpacked into the operation folder, and the temporary folder goes with the instance.
TEST_F(PackageDownloadManagerTest, AManifestUrlIsDownloadedValidatedAndExtracted) {
  ServePackage("ZIP", "/pkg.zip");  // relative: taken from the manifest's folder
  Instance instance;
  PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestUrl);
  data.initiatorUrl = server_.url("/pkg/manifest.xml");
  ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
  // Refused with 30 because start() sets the running state before it returns, whether or not the
  // thread has taken a step yet.
  EXPECT_EQ(startPackageDownloadManager(&instance.pdm), 30);
  // Can be read at once, as the folder is made inside start() and not on the manager thread.
  const std::string folder = instance.pdm->operationLocation();
  // Finding the prefix at position 0 means that the path begins with it.
  EXPECT_EQ(folder.rfind(temporary_, 0), 0u) << folder;
  PDMStatus status = Poll(instance);
  ASSERT_EQ(status.state, kPdmStateCompleted) << Error(instance).errorTrail;
  EXPECT_EQ(status.progress, 100);
  EXPECT_EQ(status.totalSize, static_cast<int64_t>(packageSize_));
  EXPECT_EQ(ReadFile(dir_ / "operation/app/one.bin"), one_);
  EXPECT_EQ(ReadFile(dir_ / "operation/three.bin"), three_);
  // The archive stays in the temporary folder after unpacking, until the instance is destroyed.
  EXPECT_TRUE(fu::PathExists(folder + "/pkg.zip"));
  std::vector<int32_t> progress = client_.progress();
  // At the least 0, 5, 10 and 100 are reported.
  ASSERT_GE(progress.size(), 4u);
  ExpectGrowing(progress);
  EXPECT_EQ(progress.front(), 0);
  // The finished manifest gives 100 / 20 = 5, and the finished validation data adds another 5 to
  // make 10.
  EXPECT_NE(std::find(progress.begin(), progress.end(), 5), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), 10), progress.end());
  EXPECT_EQ(progress.back(), 100);
  // A finished asset download stands at 5 + 5 + 70 = 80. The actions' share of 100 / 5 = 20 then
  // arrives in one piece, so nothing lies between 80 and 100.
  EXPECT_LE(progress[progress.size() - 2], 80);
  EXPECT_TRUE(client_.errors().empty());
  EXPECT_EQ(server_.RequestsTo("/pkg/pkg.zip").empty(), false);
  // A second start after completion completes at once.
  EXPECT_EQ(startPackageDownloadManager(&instance.pdm), 0);
  EXPECT_EQ(Poll(instance).state, kPdmStateCompleted);
  // Destroyed by hand to see the folder go while the test is still running.
  destroyPackageDownloadManager(&instance.pdm);
  EXPECT_EQ(instance.pdm, nullptr);
  EXPECT_FALSE(fu::PathExists(folder));
  EXPECT_TRUE(OperationFolders().empty());
}

TEST_F(PackageDownloadManagerTest, RefusedRecordsAndStartsAnswerWithTheirCodes) {
  // Each row gets as far as one particular check of init(). The kind 2 row may leave the initiator
  // URL empty, since its manifest comes as data, and so reaches the data check; the kind 3 row
  // shows that giving a URL does not make up for missing data.
  const struct {
    int32_t kind;
    const char* initiatorUrl;
    const char* operationUrl;
    const char* data;
    const char* message;
  } refused[] = {
      {0, "", "/x", "", "Failed to Init PDM instance as the initiator URL is empty"},
      {1, "http://h/f", "", "", "Failed to Init PDM instance as the operation URL is empty"},
      {2, "", "/x", "", "Failed to Init PDM instance as the initiator data is empty"},
      {3, "http://h/m", "/x", "", "Failed to Init PDM instance as the initiator data is empty"},
  };
  for (const auto& c : refused) {
    Instance instance;
    PDMInitiatorData data;
    data.workflowKind = c.kind;
    data.initiatorUrl = c.initiatorUrl;
    data.operationUrl = c.operationUrl;
    data.initiatorData = c.data;
    log_.clear();
    EXPECT_EQ(initPackageDownloadManager(&instance.pdm, data), -10) << c.message;
    EXPECT_TRUE(log_.contains(nelvo::kLogError, c.message)) << c.message;
    // A refused record leaves the instance uninitialised, so start() answers -40 and makes no
    // thread.
    EXPECT_EQ(startPackageDownloadManager(&instance.pdm), -40);
  }
  Instance accepted;
  PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestXml);
  // Accepted although it lacks everything a manifest needs: init() checks that there is data and
  // does not parse it.
  data.initiatorData = "<manifest/>";
  EXPECT_EQ(initPackageDownloadManager(&accepted.pdm, data), 0);
}

TEST_F(PackageDownloadManagerTest, AnEngineFileErrorIsReportedWithItsTrailAndWaitsForTheUser) {
  server_.AddRoute("/file.bin", {.body = testbed::Body::Text(Noise(50000, 3))});
  // The file is there already: the engine cannot put its download in place.
  WriteFile(dir_ / "operation/file.bin", "earlier");
  Instance instance;
  PDMInitiatorData data = Initiator(kWorkflowSingleFile);
  data.initiatorUrl = server_.url("/file.bin");
  data.validateSignature = false;
  ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
  PDMStatus status = Poll(instance);
  ASSERT_EQ(status.state, kPdmStateStoppedRetryable);
  PDMErrorInfo error = Error(instance);
  EXPECT_EQ(error.errorCode, kPdmEngineFileError);
  EXPECT_TRUE(error.isRetryable);
  // The extended code in the middle of the trail is left open; just what stands before and after
  // it is compared. Type -100 is one of those folded into the file error code -190, and the last
  // seven characters still show the original type.
  EXPECT_EQ(error.errorTrail.rfind("P:-190,PS:", 0), 0u) << error.errorTrail;
  EXPECT_EQ(error.errorTrail.substr(error.errorTrail.size() - 7), ",G:-100") << error.errorTrail;
  EXPECT_EQ(error.errorDetail, server_.url("/file.bin"));
  ASSERT_EQ(client_.errors().size(), 1u);
  EXPECT_EQ(client_.errors()[0].errorTrail, error.errorTrail);
  // The thread stays, idle: nothing changes while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PDMStatus later;
  // The state and the number of errors are unchanged after several nominal step periods, so the
  // idle turns neither retry nor report again.
  getPackageDownloadManagerStatus(&instance.pdm, later);
  EXPECT_EQ(later.state, kPdmStateStoppedRetryable);
  EXPECT_EQ(client_.errors().size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / "operation/file.bin"), "earlier");
  // Destroying cancels and joins it; the operation folder of this kind stays.
  destroyPackageDownloadManager(&instance.pdm);
  EXPECT_TRUE(log_.contains("Workflow closed, waiting for manager thread."));
  // Only the folder that an instance made for a manifest URL is deleted on closing; this one is
  // the client's.
  EXPECT_TRUE(fu::PathExists(dir_ / "operation/file.bin"));
}

using PackageDownloadOnMountsTest = testsupport::WithOwnMounts<PackageDownloadManagerTest>;

// A volume without room for the download: the operation stops with the
// engine's disk-full code, for the user to retry, and the user's retry once
// there is room brings the whole file.
TEST_F(PackageDownloadOnMountsTest, AFullDiskStopsForTheUserWhoseRetryFinishesOnceThereIsRoom) {
  // Much more than the first mount can take, but within what it holds after the resize.
  const std::string body = Noise(2000000, 4);
  server_.AddRoute("/file.bin", {.body = testbed::Body::Text(body)});
  testsupport::TmpfsMount operation(dir_ / "operation", 256, false);
  ASSERT_TRUE(operation.mounted()) << std::strerror(errno);
  PDMInitiatorData data = Initiator(kWorkflowSingleFile);
  data.initiatorUrl = server_.url("/file.bin");
  data.validateSignature = false;
  {
    // The scope ends the stopped operation before the volume grows, so the retry starts with
    // nothing of it still open.
    Instance instance;
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    EXPECT_EQ(Poll(instance).state, kPdmStateStoppedRetryable);
    const PDMErrorInfo error = Error(instance);
    EXPECT_EQ(error.errorCode, -30);  // the engine's "disk full"
    EXPECT_TRUE(error.isRetryable);
    // The disk-full type passes through the mapping unchanged, so the same -30 stands at both
    // ends, with the engine's extended code 10020 between them.
    EXPECT_EQ(error.errorTrail, "P:-30,PS:10020,G:-30");
    EXPECT_EQ(error.errorDetail, server_.url("/file.bin"));
    // Nothing incomplete may appear under the final name, where it would also block the retry.
    EXPECT_FALSE(fu::PathExists(dir_ / "operation/file.bin"));
  }

  ASSERT_TRUE(operation.Resize(8192)) << std::strerror(errno);
  // The user's retry is a new instance given the same request.
  Instance retry;
  ASSERT_EQ(initPackageDownloadManager(&retry.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&retry.pdm), 0);
  EXPECT_EQ(Poll(retry).state, kPdmStateCompleted);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two megabytes of noise.
  EXPECT_TRUE(ReadFile(dir_ / "operation/file.bin") == body);
}

// The signature lies in a separate file beside the download, so one served body does for all cases
// and just the ".p7s" placed in advance differs.
TEST_F(PackageDownloadManagerTest, ASingleFileIsKeptOnlyWhenTheMakerSignedIt) {
  const std::string body = Noise(70000, 5);
  WriteFile(dir_ / "signed/tool", body);
  testbed::SignFile(dir_ / "signed/tool", testbed::MakerIdentity());
  WriteFile(dir_ / "stranger/tool", body);
  testbed::SignFile(dir_ / "stranger/tool", testbed::StrangerIdentity());
  server_.AddRoute("/tool", {.body = testbed::Body::Text(body)});
  const struct {
    const char* signature;  // folder whose .p7s lies beside the download, or none
    bool validate;
    int32_t state;
  } cases[] = {
      {"signed", true, kPdmStateCompleted},
      {"", true, kPdmStateStoppedFatal},
      {"stranger", true, kPdmStateStoppedFatal},
      {"", false, kPdmStateCompleted},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a folder of its own, because a file left by the case before would stop the
    // download with the "already exists" error.
    const std::string operation = dir_ / ("op" + std::to_string(n++));
    // Written before the start, under the name the check will look for once the download has
    // arrived as "tool".
    if (*c.signature)
      WriteFile(operation + "/tool.p7s", ReadFile(dir_ / (std::string(c.signature) + "/tool.p7s")));
    Instance instance;
    PDMInitiatorData data = Initiator(kWorkflowSingleFile);
    data.initiatorUrl = server_.url("/tool");
    data.operationUrl = operation;
    data.validateSignature = c.validate;
    data.preferences.singleStreamDownload = true;
    log_.clear();
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    EXPECT_EQ(Poll(instance).state, c.state) << c.signature;
    // Holds for all four cases: a failed check shows in the state and the error, while the
    // downloaded bytes remain in the client's folder.
    EXPECT_EQ(ReadFile(operation + "/tool"), body);
    if (c.state == kPdmStateStoppedFatal) {
      PDMErrorInfo error = Error(instance);
      EXPECT_EQ(error.errorCode, kPdmSignatureCheckFailed);
      EXPECT_FALSE(error.isRetryable);
      // A single entry, because this error does not come from the downloader and carries neither
      // an engine type nor an extended code.
      EXPECT_EQ(error.errorTrail, "P:-220");
    }
    // Logged just for the stranger, whose chain can be read but does not name the maker. With no
    // signature at all the check fails earlier, without this line.
    EXPECT_EQ(log_.contains(nelvo::kLogError,
                            "KOZ Helper: Process certificate didnt match to Talvo certificate!"),
              std::string(c.signature) == "stranger");
  }
}

TEST_F(PackageDownloadManagerTest, APresentValidAssetIsKeptAndAnInvalidOneDownloadedAgain) {
  // The asset's URL is absolute here because a manifest passed as XML has no folder of its own
  // that a relative path could be taken from.
  ServePackage("ZIP", server_.url("/pkg/pkg.zip"));
  for (int32_t kind : {kWorkflowPackageFromManifestXml, kWorkflowPackageOverlapped}) {
    for (bool valid : {true, false}) {
      const std::string operation = dir_ / ("op" + std::to_string(kind) + (valid ? "v" : "i"));
      std::string present = ReadFile(dir_ / "served/pkg.zip");
      // One flipped bit keeps the size right, so only the segment hashes can tell that the file is
      // bad.
      if (!valid)
        present[1000] ^= 1;
      WriteFile(operation + "/pkg.zip", present);
      // The server's record of requests runs through all four rounds, so the count is taken before
      // each. An unchanged count afterwards proves that the present file was used.
      const size_t before = server_.RequestsTo("/pkg/pkg.zip").size();
      Instance instance;
      PDMInitiatorData data = Initiator(kind);
      data.operationUrl = operation;
      data.initiatorData = manifest_;
      data.extractionFolder = operation + "/overlapped";
      log_.clear();
      ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
      ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
      PDMStatus status = Poll(instance);
      // The overlapped kind completes with a state that also covers the extraction, even in the
      // round where the package was already there.
      const int32_t expected =
          kind == kWorkflowPackageOverlapped ? kPdmStateCompletedExtracted : kPdmStateCompleted;
      ASSERT_EQ(status.state, expected) << kind << valid << Error(instance).errorTrail;
      EXPECT_EQ(status.progress, 100);
      EXPECT_EQ(server_.RequestsTo("/pkg/pkg.zip").size() == before, valid) << kind;
      EXPECT_EQ(log_.contains(nelvo::kLogInfo, "Asset is already downloaded and validated at '" +
                                                   operation + "/pkg.zip'"),
                valid);
      EXPECT_EQ(ReadFile(operation + "/pkg.zip"), ReadFile(dir_ / "served/pkg.zip"));
      // Both kinds run the manifest's extract action, which unpacks into the operation folder.
      EXPECT_EQ(ReadFile(operation + "/app/one.bin"), one_);
      // Checked only when the asset was fetched again, since the overlapped extraction works on
      // data as it is downloaded.
      if (kind == kWorkflowPackageOverlapped && !valid) {
        EXPECT_EQ(ReadFile(operation + "/overlapped/three.bin"), three_);
      }
    }
  }
}

TEST_F(PackageDownloadManagerTest, AnOverlappedPackageUnpacksWhileItDownloads) {
  ServePackage("ZIP", server_.url("/pkg/pkg.zip"));
  // Without actions in the manifest, the files can get unpacked only by the extraction that runs
  // beside the download.
  const std::string manifest = Manifest("ZIP", server_.url("/pkg/pkg.zip"), "");
  // The whole package goes first, because the damaged round alters the served archive and its
  // validation file for good.
  for (bool damaged : {false, true}) {
    const std::string operation = dir_ / (damaged ? "damaged" : "whole");
    // The overlapped kind does not make its operation folder; without this the start would find
    // none.
    fu::CreateDirectoryRecursive(operation, nullptr, false);
    if (damaged) {
      // One entry's bytes differ from what its CRC says, while the validation
      // file matches the archive as served: only the extraction can fail.
      std::string bytes = ReadFile(dir_ / "served/pkg.zip");
      // The large entries are stored, so their bytes can be found as they are in the archive. The
      // flipped byte lies at offset 100 of the entry, past the 64 bytes used to find it.
      bytes[bytes.find(three_.substr(0, 64)) + 100] ^= 1;
      WriteFile(dir_ / "served/pkg.zip", bytes);
      // Hashes the altered archive again, so that the download passes its validation.
      SHA256Validator validator;
      ASSERT_TRUE(
          validator.createSignatureFile(dir_ / "served/pkg.zip", validationPath_, kSegment));
    }
    Instance instance;
    PDMInitiatorData data = Initiator(kWorkflowPackageOverlapped);
    data.operationUrl = operation;
    data.initiatorData = manifest;
    data.extractionFolder = operation + "/unpacked";
    data.preferences.isTailFirstDownload = true;
    log_.clear();
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    PDMStatus status = Poll(instance);
    if (damaged) {
      EXPECT_EQ(status.state, kPdmStateCompletedExtractionFailed) << Error(instance).errorTrail;
      // Becomes true with the first matching error line; the lines are not counted.
      bool failedTwice = false;
      for (const auto& line : log_.lines())
        failedTwice |= line.level == nelvo::kLogError &&
                       line.message.rfind("Error in extracting file position", 0) == 0;
      EXPECT_TRUE(failedTwice);
    } else {
      ASSERT_EQ(status.state, kPdmStateCompletedExtracted) << Error(instance).errorTrail;
      EXPECT_EQ(ReadFile(operation + "/unpacked/app/one.bin"), one_);
      EXPECT_EQ(ReadFile(operation + "/unpacked/app/two.txt"), "two");
      EXPECT_EQ(ReadFile(operation + "/unpacked/three.bin"), three_);
      // The 3 is the length of "two", which makes 600000 + 3 + 300000 = 900003 bytes.
      EXPECT_EQ(status.extractedBytes, static_cast<int64_t>(one_.size() + 3 + three_.size()));
      EXPECT_EQ(status.progress, 100);
    }
  }
}

// With the wait between steps made an hour long, operations still run to
// their ends: a step that moved on is followed by the next at once, the end of
// a download or of the extraction wakes the manager thread, and so does the
// cancel that destroying an idle operation makes.
TEST_F(PackageDownloadManagerTest, StepsFollowWhatTheyWaitForNotTheTick) {
  // Holds for every instance in the process, so it is set before the first one starts and put back
  // at the end.
  PackageDownloadManager::SetStepPeriodForTesting(std::chrono::hours(1));
  ServePackage("ZIP", server_.url("/pkg/pkg.zip"));
  const std::string manifest = Manifest("ZIP", server_.url("/pkg/pkg.zip"), "");
  for (int32_t kind : {kWorkflowPackageFromManifestUrl, kWorkflowPackageOverlapped}) {
    const std::string operation = dir_ / ("op" + std::to_string(kind));
    fu::CreateDirectoryRecursive(operation, nullptr, false);
    Instance instance;
    PDMInitiatorData data = Initiator(kind);
    data.operationUrl = operation;
    // A manifest URL brings the extract action and unpacks into the operation folder, while the
    // overlapped kind unpacks into its own subfolder. The comparison below picks its path to
    // match.
    if (kind == kWorkflowPackageFromManifestUrl) {
      data.initiatorUrl = server_.url("/pkg/manifest.xml");
    } else {
      data.initiatorData = manifest;
      data.extractionFolder = operation + "/unpacked";
      data.preferences.isTailFirstDownload = true;
    }
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    // Poll gives up after 30 seconds, far short of the hour, so one missing wake-up would show as
    // a state that is not final.
    PDMStatus status = Poll(instance);
    EXPECT_EQ(status.state, kind == kWorkflowPackageFromManifestUrl ? kPdmStateCompleted
                                                                    : kPdmStateCompletedExtracted)
        << kind << " " << Error(instance).errorTrail;
    EXPECT_TRUE(ReadFile(operation + (kind == kWorkflowPackageFromManifestUrl ? "" : "/unpacked") +
                         "/three.bin") == three_)
        << kind;
  }
  server_.AddRoute("/file.bin", {.body = testbed::Body::Text("new")});
  // The file in the way brings the operation to a retryable stop, which leaves its thread alive
  // and waiting.
  WriteFile(dir_ / "idle/file.bin", "earlier");
  Instance idle;
  PDMInitiatorData data = Initiator(kWorkflowSingleFile);
  data.initiatorUrl = server_.url("/file.bin");
  data.operationUrl = dir_ / "idle";
  ASSERT_EQ(initPackageDownloadManager(&idle.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&idle.pdm), 0);
  ASSERT_EQ(Poll(idle).state, kPdmStateStoppedRetryable);
  destroyPackageDownloadManager(&idle.pdm);  // would wait the hour without the wake-up
  PackageDownloadManager::SetStepPeriodForTesting(std::chrono::milliseconds(100));
}

TEST_F(PackageDownloadManagerTest, ADiskImagePackageIsCopiedOrFailsItsStepAndIsDetached) {
  // The manifest says disk image although the served bytes are those of the zip; the files to be
  // copied come from the fake tool's content folder.
  ServePackage("DMG", "/pkg.zip");
  const std::string tools = dir_ / "tools";
  platform::SetDiskImageTool(WriteFakeDiskImageTool(tools));
  WriteFile(tools + "/content/App/file.txt", "payload");
  for (bool occupied : {false, true}) {
    const std::string destination = dir_ / (occupied ? "occupied" : "fresh");
    if (occupied)
      WriteFile(destination + "/mine.txt", "mine");
    // Emptied for each round, so a detach from the first cannot satisfy the second.
    WriteFile(tools + "/calls", "");
    Instance instance;
    PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestUrl);
    data.initiatorUrl = server_.url("/pkg/manifest.xml");
    data.operationUrl = destination;
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    PDMStatus status = Poll(instance);
    if (occupied) {
      // A destination with files in it fails the action for good: the file already there survives
      // and nothing is copied in beside it.
      EXPECT_EQ(status.state, kPdmStateStoppedFatal);
      EXPECT_EQ(Error(instance).errorTrail, "P:-230");
      EXPECT_EQ(ReadFile(destination + "/mine.txt"), "mine");
      EXPECT_FALSE(fu::PathExists(destination + "/App"));
    } else {
      EXPECT_EQ(status.state, kPdmStateCompleted) << Error(instance).errorTrail;
      EXPECT_EQ(ReadFile(destination + "/App/file.txt"), "payload");
    }
    const std::string calls = ReadFile(tools + "/calls");
    // The image is still attached when the workflow has ended, even after a failed copy.
    EXPECT_EQ(calls.find("detach"), std::string::npos);
    destroyPackageDownloadManager(&instance.pdm);
    // Attached by the asset, so detached when the instance goes, copy or not.
    EXPECT_NE(ReadFile(tools + "/calls").find("detach " + temporary_), std::string::npos);
  }
  platform::SetDiskImageTool("");
}

TEST_F(PackageDownloadManagerTest, BrokenManifestsAndValidationDataStopWithMinusThree) {
  ServePackage();
  // Lifts the asset element out of the good manifest, leaving the version as the one thing that is
  // missing.
  const std::string noVersion =
      "<manifest><asset_list>" +
      manifest_.substr(manifest_.find("<asset>"),
                       manifest_.find("</asset_list>") - manifest_.find("<asset>")) +
      "</asset_list></manifest>";
  std::string wrongSize = manifest_;
  // The tag is 12 characters long, so the replacement begins at its number. The manifest then
  // claims one byte more than the validation file does.
  wrongSize.replace(wrongSize.find("<asset_size>") + 12, std::to_string(packageSize_).size(),
                    std::to_string(packageSize_ + 1));
  const struct {
    std::string manifest;
    const char* message;
  } cases[] = {
      {noVersion, "Could not find manifest version"},
      {"<manifest><version>1</version></manifest>",
       "Could not find the asset info in manifest file"},
      {wrongSize, "The size of asset does not match with the size in the validator"},
  };
  for (const auto& c : cases) {
    Instance instance;
    PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestXml);
    data.initiatorData = c.manifest;
    // Needed because the XML kinds do not make the folder themselves; without it the operation
    // could fail for another reason than its documents.
    fu::CreateDirectoryRecursive(data.operationUrl, nullptr, false);
    log_.clear();
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    EXPECT_EQ(Poll(instance).state, kPdmStateStoppedFatal) << c.message;
    // All three causes share this trail, so the log message is what tells them apart.
    EXPECT_EQ(Error(instance).errorTrail, "P:-3");
    EXPECT_TRUE(log_.contains(nelvo::kLogError, c.message)) << c.message;
  }
}

// A manifest that never ends and a validation file that trickles end their operation with an
// error instead of holding it: documents are bounded in size and in rate.
TEST_F(PackageDownloadManagerTest, EndlessAndTricklingDocumentsStopTheOperation) {
  ServePackage();
  const std::string manifest = manifest_;
  // The body starts as a good manifest but does not end, so the operation can be stopped by a
  // limit and not by the content.
  server_.AddRoute("/pkg/manifest.xml", {.body = testbed::Body::Text(manifest),
                                         .faults = {.rate_limit = 4 << 20, .endless = true}});
  {
    Instance instance;
    PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestUrl);
    data.initiatorUrl = server_.url("/pkg/manifest.xml");
    ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
    ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
    EXPECT_EQ(Poll(instance, 60).state, kPdmStateStoppedFatal);
    EXPECT_TRUE(log_.contains(nelvo::kLogError,
                              "Fatal error has occured. errotType = -40 extendedErrorCode = 27"));
    // The error names the document that failed, here the manifest's own URL.
    EXPECT_EQ(Error(instance).errorDetail, server_.url("/pkg/manifest.xml"));
    // The workflow did not get beyond its first state.
    EXPECT_TRUE(server_.RequestsTo("/pkg/validation.xml").empty());
  }

  // A minute of the nominal clock lasts 0.6 s; a byte comes every 2 s of it.
  platform::Timing::SetScaleForTesting(0.01);
  // Puts the finite manifest back, so the second operation reaches the validation file.
  server_.AddRoute("/pkg/manifest.xml", {.body = testbed::Body::Text(manifest)});
  server_.AddRoute("/pkg/validation.xml",
                   {.body = testbed::Body::File(validationPath_),
                    .faults = {.trickle_bytes = 1, .trickle_interval = std::chrono::seconds(2)}});
  Instance instance;
  PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestUrl);
  data.initiatorUrl = server_.url("/pkg/manifest.xml");
  ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
  // Too slow a transfer may go better next time and so is left to the user to retry, unlike the
  // endless document, which is fatal.
  EXPECT_EQ(Poll(instance, 60).state, kPdmStateStoppedRetryable);
  EXPECT_TRUE(log_.contains(nelvo::kLogWarn,
                            "A user retryable error has occured while downloading the file. "
                            "errotType = -45 extendedErrorCode = 60"));
  EXPECT_EQ(Error(instance).errorDetail, server_.url("/pkg/validation.xml"));
  // Without its validation data the package is not even asked for.
  EXPECT_TRUE(server_.RequestsTo("/pkg/pkg.zip").empty());
  platform::Timing::SetScaleForTesting(1);
}

TEST_F(PackageDownloadManagerTest, CancelAndDestroyLeaveNoThreadFileOrFolderBehind) {
  ServePackage();
  // A slow asset keeps the operation in its download state.
  testbed::Reply slow{.body = testbed::Body::File(dir_ / "served/pkg.zip")};
  // Against a limit of 100000 the package of more than 900000 bytes takes long enough for the
  // cancel to arrive in the middle of it.
  slow.faults.rate_limit = 100000;
  server_.AddRoute("/pkg/pkg.zip", slow);
  Instance instance;
  PDMInitiatorData data = Initiator(kWorkflowPackageFromManifestUrl);
  data.initiatorUrl = server_.url("/pkg/manifest.xml");
  ASSERT_EQ(initPackageDownloadManager(&instance.pdm, data), 0);
  ASSERT_EQ(startPackageDownloadManager(&instance.pdm), 0);
  const std::string folder = instance.pdm->operationLocation();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the server has seen the request for the asset, so that the cancel meets a running
  // download and not one of the earlier states.
  while (server_.RequestsTo("/pkg/pkg.zip").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server_.RequestsTo("/pkg/pkg.zip").empty());
  EXPECT_EQ(instance.pdm->cancel(), 0);
  PDMStatus status;
  getPackageDownloadManagerStatus(&instance.pdm, status);
  // No polling is needed, as cancel() sets the created state before it returns.
  EXPECT_EQ(status.state, kPdmStateCreated);
  // The second call finds the created state, changes nothing and still answers 0, leaving the log
  // line checked next.
  EXPECT_EQ(instance.pdm->cancel(), 0);
  EXPECT_TRUE(log_.contains("PDM is already complete so no need to cancel."));
  destroyPackageDownloadManager(&instance.pdm);
  EXPECT_FALSE(fu::PathExists(folder));
  EXPECT_TRUE(OperationFolders().empty());
  // No descriptor of the download is left open.
  std::vector<std::string> open;
  // Each entry of this folder is a link to what the descriptor has open. A file that was deleted
  // while open still shows its old path there, so a leak is found even though the folder is gone.
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      char target[4096] = {};
      std::string link = "/proc/self/fd/" + std::string(entry->d_name);
      // readlink does not end its result with a zero. The array starts zeroed and its last byte is
      // held back, so the text is terminated at any length.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).find(folder) != std::string::npos)
        open.push_back(target);
    }
    closedir(fds);
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(open.empty()) << open.front();
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
