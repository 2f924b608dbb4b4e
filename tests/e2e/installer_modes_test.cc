// Runs the installer program from the build tree in its run modes, on a
// machine of the test's own handed to it through the test-only environment.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/temporary_copy.h"
#include "core/testing/lock_sets.h"
#include "core/workflow_manager.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/system_level_mutex.h"
#include "platform/machine_names.h"
#include "platform/spawn.h"
#include "testbed/fixtures/disk_image_fixture.h"
#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/server/test_server.h"
#include "testbed/services/analytics_services.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Joined to folder paths throughout, as in the folder plus "/Contents/Resources/config.xml", so it
// has to match the name CopyBundle gives the copied bundle.
const std::string kBundle = testbed::InstallerBundleFixture::kBundleName;
// Serves twice: AttachImage hands it over as the image's data, and the extraction test expects the
// output file to equal it byte for byte, spaces included.
const std::string kJson = R"({"sapcode": "SVDC", "environment": "stage", "version": "1.2"})";

using testbed::Ended;

// Both bases have a member called Run, and the one in testing::Test is private, so the
// using-declaration below picks the fixture's; without it a plain Run(...) in a test would be
// ambiguous. Run starts the program and returns once it has ended, while Start and Finish split
// that in two for tests that must act while the program is still running.
class InstallerModesTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  InstallerModesTest() : InstallerBundleFixture(build_paths::kInstallerBundle) {}
  using InstallerBundleFixture::Run;

  // The disk image the installer came on, attached at `volume`.
  void AttachImage(const std::string& image, const std::string& volume) {
    InstallerBundleFixture::AttachImage(image, volume, kJson);
  }

  // The temporary copy a run makes of the installer before it relaunches it.
  std::string MakeTemporaryCopy(std::string& folder) {
    // The folder gets a fresh UUID as its name under ROOT/tmp and is then marked. Cleanup deletes
    // only a folder it recognises as such a copy, so a test that expects deletion must come
    // through here, while one that expects a refusal uses CopyBundle alone. `folder` is handed
    // back for the checks after the run.
    std::string uuid;
    StringUtils::GenerateUUID(uuid);
    folder = root_ / ("tmp/" + uuid);
    const std::string program = CopyBundle(folder);
    EXPECT_TRUE(markTemporaryCopyFolder(folder));
    return program;
  }
};

// The program is copied to the very path the image is attached at, so it runs from the volume that
// carries the data. The next test runs it from a plain folder with no image attached.
TEST_F(InstallerModesTest, ExtractionWritesTheEmbeddedData) {
  const std::string volume = root_ / "media/Vandry Installer";
  const std::string program = CopyBundle(volume);
  AttachImage(root_ / "downloads/Vandry.dmg", volume);

  // The `/` binds tighter than `+`, so the path is joined first and the option's name is put
  // before the finished path. The same holds for every "--option=" + root_ / ... below.
  const Ended ended =
      Run(program, {"--extractEmbeddedData=1", "--outputPath=" + root_ / "out.json"});
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_EQ(testsupport::ReadFile(root_ / "out.json"), kJson);
}

TEST_F(InstallerModesTest, ExtractionWithoutDataSaysSoAndFails) {
  const std::string program = CopyBundle(root_ / "Downloads");
  const Ended ended =
      Run(program, {"--extractEmbeddedData=1", "--outputPath=" + root_ / "out.json"});
  EXPECT_NE(ended.status, 0);
  EXPECT_EQ(ended.output, "Embedded data not found.");
  // A failed extraction must not leave an empty or partial file that a caller could take for the
  // data.
  EXPECT_FALSE(testsupport::Inspect(root_ / "out.json").exists);
}

TEST_F(InstallerModesTest, CleanupWaitsForItsParentDetachesAndDeletesItsCopyAndImage) {
  const std::string volume = root_ / "media/Vandry Installer";
  const std::string image = root_ / "downloads/Vandry.dmg";
  AttachImage(image, volume);
  std::string copyFolder;
  const std::string program = MakeTemporaryCopy(copyFolder);

  // A process of the test's own plays the parent. Its 60 seconds far outlast the one-second look
  // below, so it cannot end by itself before the test kills it.
  platform::SpawnRequest sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  const std::optional<pid_t> parent = platform::StartProcess(sleeper);
  ASSERT_TRUE(parent);
  // Start rather than Run: Run would block until cleanup ended, and cleanup ends only after the
  // test has killed the parent.
  const pid_t cleanup = Start(program, {"--parentPID=" + std::to_string(*parent),
                                        "--volumeName=" + volume, "--deleteDmgPath=" + image});

  // Still waiting while the parent lives (a hundred of its scaled polls).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended, so 0
  // shows that cleanup is waiting. The empty tool record and the image still in place show that it
  // has touched nothing yet.
  EXPECT_EQ(waitpid(cleanup, nullptr, WNOHANG), 0);
  EXPECT_EQ(ToolCalls(), "");
  EXPECT_TRUE(testsupport::Inspect(image).exists);

  kill(*parent, SIGKILL);
  // The killed parent is the test's child and keeps its pid as a zombie until it is reaped.
  // Without this wait, a check by pid could still find it and cleanup could go on waiting.
  platform::WaitForProcess(*parent);
  const Ended ended = Finish(cleanup);
  EXPECT_EQ(ended.status, 0) << Log();
  // The volume reaches the tool with a trailing slash that the --volumeName argument did not have.
  EXPECT_EQ(ToolCalls(), "detach " + volume + "/\n");
  EXPECT_FALSE(testsupport::Inspect(image).exists);
  EXPECT_FALSE(testsupport::Inspect(copyFolder).exists);
  // Only the copy's own folder may go; the temporary folder around it stays.
  EXPECT_TRUE(testsupport::Inspect(root_ / "tmp").exists);
}

TEST_F(InstallerModesTest, CleanupRefusesAFolderItDidNotMakeAndAnImageItDidNotDetach) {
  const std::string image = root_ / "downloads/Vandry.dmg";
  AttachImage(image, root_ / "media/Vandry Installer");
  // An unmarked folder outside ROOT/tmp, so the run must leave the bundle it was started from in
  // place.
  const std::string program = CopyBundle(root_ / "Applications");

  // No parent to wait for, so nothing is detached and no image may go.
  const Ended ended =
      Run(program, {"--parentPID=-1", "--volumeName=" + root_ / "media/Vandry Installer",
                    "--deleteDmgPath=" + image});
  EXPECT_NE(ended.status, 0);
  EXPECT_EQ(ToolCalls(), "");
  EXPECT_TRUE(testsupport::Inspect(image).exists);
  EXPECT_TRUE(testsupport::Inspect(root_ / "Applications/" + kBundle).exists);
  EXPECT_NE(Log().find("it is not a temporary copy of the installer"), std::string::npos);
}

TEST_F(InstallerModesTest, CleanupKeepsAnImageThatWasNotTheDetachedVolumes) {
  const std::string volume = root_ / "media/Vandry Installer";
  AttachImage(root_ / "downloads/Vandry.dmg", volume);
  const std::string other = root_ / "Documents/Other.dmg";
  // This image is a real file but is never attached, so detaching the volume says nothing about
  // it. Deleting it would destroy an unrelated file of the user's.
  ASSERT_TRUE(testbed::WriteDiskImage(other, {}));
  std::string copyFolder;
  const std::string program = MakeTemporaryCopy(copyFolder);

  // A parent of 0 lets the run go on to the detach without any process to wait for, whereas the
  // test above passes -1 and expects no detach. The detach and the removal of the copy still
  // happen here; only the image is kept, and that makes the status non-zero.
  const Ended ended =
      Run(program, {"--parentPID=0", "--volumeName=" + volume, "--deleteDmgPath=" + other});
  EXPECT_NE(ended.status, 0);
  EXPECT_EQ(ToolCalls(), "detach " + volume + "/\n");
  EXPECT_TRUE(testsupport::Inspect(other).exists);
  EXPECT_FALSE(testsupport::Inspect(copyFolder).exists);
}

TEST_F(InstallerModesTest, InstalledClientIsLaunchedThroughTheLauncher) {
  // The client runs as the console user, who passes through the temporary
  // folder as through /tmp and records into a folder of its own.
  chmod((root_ / "tmp").c_str(), 0755);
  // Mode 0700 shuts out everyone but the owner, so the folder is given to 65534, the user the
  // client runs as when the test is root. Otherwise the client could not write its records.
  const std::string records = root_ / "records";
  mkdir(records.c_str(), 0700);
  ASSERT_EQ(chown(records.c_str(), 65534, 65534), 0);
  testbed::DesktopProgramDoubles client(records + "/client.jsonl");
  client.InstallClient(root_ / "opt/Utilities/Talvo Vandry/TVD/Vandry.app/Contents/MacOS/Vandry");
  // The services must be up before the run, because the posts it makes are checked at the end of
  // the test.
  StartEventServices();
  const Ended ended = Run(CopyBundle(root_ / "Downloads"), {});
  EXPECT_EQ(ended.status, 0);
  const std::string log = Log();
  EXPECT_EQ(log.find("runApplication"), std::string::npos);

  // The client started in the launcher's mode with the product information,
  // a file of the user's own that the client could read.
  ASSERT_TRUE(client.WaitFor("inputXml")) << log;
  // The recorded arguments leave out the program's own name, so front() is the first real option.
  // Only the first and last positions are fixed; the two options between them are searched for, so
  // their order is free.
  const std::vector<std::string> argv = client.Starts("client").at(0);
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv.front(), "--mode=VDDI");
  EXPECT_EQ(argv.back(), "--tdsPrelaunched=false");
  const Json::Value input = client.Events("inputXml").at(0);
  // The path comes from what the client says it opened and is then looked up in its arguments,
  // which ties the file it read to the one the launcher passed.
  const std::string xml = input["path"].asString();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--inputXmlPath=" + xml), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--appletID=AppsPanel_BL"), argv.end());
  EXPECT_TRUE(input["readable"].asBool());
  EXPECT_NE(input["content"].asString().find("<product_info>"), std::string::npos);
  // Only root can start the client as another user; without root it stays the test's own user, and
  // there is no change of uid to check.
  if (geteuid() == 0) {
    EXPECT_EQ(client.Events("started").at(0)["uid"].asInt64(), 65534);
  }
  // The folder holding the product information must be closed to other users and belong to whoever
  // the client runs as: 65534 under root, else the test's user.
  const testsupport::FileFacts folder = testsupport::Inspect(fs::path(xml).parent_path());
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_EQ(folder.uid, geteuid() == 0 ? 65534u : geteuid());
  // The run's hosted events were posted before it ended.
  std::vector<std::string> eventTypes;
  for (const auto& post : events_->RequestsTo(testbed::kHostedEventPath)) {
    // The searched tag is 29 characters long, so the value starts at at + 29 and runs to the next
    // '<'. For "zeq-launch" followed by '<' the length works out as 10. Posts without the tag are
    // skipped.
    const size_t at = post.body.find("<eventParam name=\"eventType\">");
    if (at != std::string::npos)
      eventTypes.push_back(post.body.substr(at + 29, post.body.find('<', at + 29) - at - 29));
  }
  // Comparing the whole list fixes the order too, and fails on a repeated or an additional event
  // type.
  EXPECT_EQ(eventTypes, (std::vector<std::string>{"zeq-launch", "zeq-brannok-launch"}));
}

// Launching is the launch-only run's one job: a client that does not start
// fails the run.
TEST_F(InstallerModesTest, AnInstalledClientThatCannotStartFailsTheRun) {
  // The file stands where the run looks for the client, so the run does try to launch it, but its
  // text cannot be executed.
  testsupport::WriteFile(root_ / "opt/Utilities/Talvo Vandry/TVD/Vandry.app/Contents/MacOS/Vandry",
                         "not a program");
  const Ended ended = Run(CopyBundle(root_ / "Downloads"), {});
  EXPECT_NE(ended.status, 0);
  EXPECT_NE(Log().find("Failed to launch the installed Vandry"), std::string::npos) << Log();
}

// A configuration the run cannot read is named, with its path, on standard
// error and in the log; the run ends there instead of trying a window.
TEST_F(InstallerModesTest, AConfigurationThatCannotBeReadIsNamedAndEndsTheRun) {
  // An empty `content` means the file is removed, any other value replaces it. The garbage bytes
  // are given with their length, 16, because they contain zero bytes, at which a plain C string
  // would end.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string says;
  } cases[] = {
      {"missing", std::nullopt, "The installer's configuration is missing: "},
      {"truncated", "<?xml version=\"1.0\"?>\n<config>\n  <sapCode>SVDC</sapCode>\n  <envir",
       "The installer's configuration cannot be read: "},
      {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "The installer's configuration cannot be read: "},
  };
  // Empty display variables make a run that wrongly went on to its window fail with a further
  // message, which the exact comparison of the errors would catch.
  extraEnvironment_ = {"DISPLAY=", "WAYLAND_DISPLAY="};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder. Two cases share the same wording, so the path in the message
    // is what tells their log lines apart.
    const std::string program = CopyBundle(root_ / ("Downloads/" + std::string(c.name)));
    const std::string config = root_ / ("Downloads/" + std::string(c.name) + "/" + kBundle +
                                        "/Contents/Resources/config.xml");
    if (c.content)
      testsupport::WriteFile(config, *c.content);
    else
      fs::remove(config);
    // The suffix appears only for a file that exists: a missing one gives "... is missing: PATH",
    // a damaged one "... cannot be read: PATH is not a valid XML document". The final full stop is
    // added only for standard error, and the log is searched without it.
    const std::string reason = c.says + config + (c.content ? " is not a valid XML document" : "");

    const Ended ended = Run(program, {});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.errors, reason + ".\n");
    EXPECT_EQ(ended.output, "");
    EXPECT_NE(Log().find(reason), std::string::npos) << Log();
  }
}

// A mode the run cannot take is named before the run goes on windowed, as
// the modes' rules have it; without a display that then fails too.
TEST_F(InstallerModesTest, AModeTheRunCannotTakeIsNamedBeforeItRunsWindowed) {
  // The bundle is copied without the packages and resources folders beside it, which is what makes
  // both silent modes unavailable.
  const std::string program = CopyBundle(root_ / "Downloads");
  const std::string folder = root_ / "Downloads";
  struct Case {
    const char* argument;
    std::string says;
  } cases[] = {
      {"--mode=silent", "Silent mode needs the pre-delivered layout beside the installer (" +
                            folder + "/packages/ and " + folder +
                            "/resources/TalvoQFX.dylib), which is not there: running windowed.\n"},
      {"--mode=RVK", "Silent mode needs the pre-delivered layout beside the installer (" + folder +
                         "/packages/ and " + folder +
                         "/resources/TalvoQFX.dylib), which is not there: running windowed.\n"},
      {"--mode=bogus", "Unknown mode \"bogus\": running windowed.\n"},
  };
  extraEnvironment_ = {"DISPLAY=", "WAYLAND_DISPLAY="};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const Ended ended = Run(program, {c.argument});
    EXPECT_EQ(ended.status, 1);
    // rfind with position 0 matches only at the very start, so this is a "starts with" check: the
    // notice about the mode must come before the complaint about the display.
    EXPECT_EQ(ended.errors.rfind(c.says, 0), 0u) << ended.errors;
    EXPECT_NE(ended.errors.find("The installer's window cannot be shown: no display"),
              std::string::npos)
        << ended.errors;
    // Dropping two characters removes the full stop and the newline, so for the last case the log
    // is searched for: Unknown mode "bogus": running windowed
    EXPECT_NE(Log().find(c.says.substr(0, c.says.size() - 2)), std::string::npos) << Log();
  }
}

TEST_F(InstallerModesTest, SilentRunWithoutRightsSaysSoAndFails) {
  const std::string program = CopyBundle(root_ / "Downloads");
  // These two files are the layout silent mode asks for. Without them the run would go on
  // windowed, as in the test above, and never reach the check of the user's rights.
  testsupport::WriteFile(root_ / "Downloads/packages/ApplicationInfo.xml", "<applications/>");
  testsupport::WriteFile(root_ / "Downloads/resources/TalvoQFX.dylib", "library");
  plainUser_ = true;
  const Ended ended = Run(program, {"--mode=silent"});
  EXPECT_NE(ended.status, 0);
  EXPECT_EQ(ended.output, "Starting installer...\nPlease run in admin mode. Quitting.\n");
}

// The installation locks of the run and of the test key on ROOT/tmp.
class SilentRunTest : public InstallerModesTest {
 protected:
  void SetUp() override {
    InstallerModesTest::SetUp();
    // The prefix is state of the whole test process. It must match the root the installer is
    // given, or the two would lock different keys and a lock held by the test would not stop the
    // run.
    platform::SetMachineWidePrefixForTesting(root_.path());
  }
  void TearDown() override {
    // The lock sets are System V semaphores, which outlive the processes that used them, and their
    // keys derive from this folder. They must therefore be removed while the folder still exists.
    coretest::RemoveInstallationLockSets(root_ / "tmp");
    platform::SetMachineWidePrefixForTesting("");
  }
};

TEST_F(SilentRunTest, BesideAnotherInstallerItPrintsTheErrorAndEndsWithItsCode) {
  const std::string program = CopyBundle(root_ / "Downloads");
  testsupport::WriteFile(root_ / "Downloads/packages/ApplicationInfo.xml", "<applications/>");
  testsupport::WriteFile(root_ / "Downloads/resources/TalvoQFX.dylib", "library");
  // The lock is held by the test process itself and stays in scope until the test ends, so the run
  // meets it as it would another installer's.
  NelvoUtils::SystemLevelMutex otherInstaller(InstallationLockId::kPlov);
  ASSERT_TRUE(otherInstaller.lock());

  const Ended ended = Run(program, {"--mode=silent"});
  EXPECT_EQ(ended.status, 81);
  EXPECT_NE(ended.output.find("Installation failed with error code: 81\n"), std::string::npos)
      << ended.output;
  const std::string log = Log();
  EXPECT_NE(log.find("Dep workflow is going on"), std::string::npos) << log;
  EXPECT_NE(log.find("Performing operations for state: TERMINATE_ZEQ"), std::string::npos);
  // The run gave its own lock back.
  EXPECT_FALSE(NelvoUtils::IsSystemLevelMutexLocked(InstallationLockId::kBootstrapper));
}

// A run removes what earlier runs of its user left in the temporary folder
// when they were killed: only folders they marked as theirs, and only when
// the process that made them is gone.
TEST_F(SilentRunTest, ItRemovesWhatKilledRunsLeftInTheTemporaryFolder) {
  const std::string program = CopyBundle(root_ / "Downloads");
  testsupport::WriteFile(root_ / "Downloads/packages/ApplicationInfo.xml", "<applications/>");
  testsupport::WriteFile(root_ / "Downloads/resources/TalvoQFX.dylib", "library");
  const auto folder = [this](const char* uuid) { return root_ / ("tmp/" + std::string(uuid)); };
  // A folder a run marked as its own, with what a killed download leaves.
  const auto leftFolder = [](const std::string& path) {
    for (const char* file : {"RUVID.zip.kozdownload", "RUVID.zip.kozdownload.meta", "manifest.xml",
                             "ApplicationInfo.xml"})
      testsupport::WriteFile(path + "/" + file, "partial");
  };
  // Marks the folder from a child process, since a mark made by the test itself would name a maker
  // that is still alive. The child reports through the pipe, so the folder is marked by the time
  // this returns. The returned pid is of use only with `staysAlive`; otherwise that process is
  // already gone.
  const auto markBy = [](const std::string& path, bool staysAlive) -> pid_t {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t maker = fork();
    if (maker == 0) {
      const bool marked = NelvoUtils::MarkRunFolder(path);
      char byte = marked ? 1 : 0;
      [[maybe_unused]] ssize_t wrote = write(ready[1], &byte, 1);
      if (staysAlive)
        pause();
      // _exit ends the child at once, without running the exit handlers or flushing the output
      // buffers it inherited from the test.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before writing makes the
    // read return 0 instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    close(ready[0]);
    // Reaping matters here: an unreaped child would keep its pid and could still pass for a living
    // maker.
    if (!staysAlive)
      waitpid(maker, nullptr, 0);
    return maker;
  };
  // Only `killed` meets every condition for removal. Each of the others misses one: `live` has a
  // running maker, `unmarked` has no mark, `otherUsers` belongs to somebody else, and
  // `notARunsName` is not named by a UUID.
  const std::string killed = folder("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
  const std::string live = folder("1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");
  const std::string unmarked = folder("2F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F2");
  const std::string otherUsers = folder("3F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F3");
  const std::string notARunsName = folder("downloads");
  for (const std::string& path : {killed, live, unmarked, otherUsers, notARunsName})
    leftFolder(path);
  // A killed windowed run's pipes to its elevated child lie in such a folder.
  ASSERT_EQ(mkfifo((killed + "/pipe_IN").c_str(), 0600), 0);
  markBy(killed, false);
  const pid_t running = markBy(live, true);
  markBy(otherUsers, false);
  // The owner changes only after the marking, so this folder carries a proper mark and differs
  // from `killed` by its owner alone.
  ASSERT_EQ(chown(otherUsers.c_str(), 65534, 65534), 0);
  markBy(notARunsName, false);
  // Another installer holds its lock: the run ends right after its start.
  NelvoUtils::SystemLevelMutex otherInstaller(InstallationLockId::kPlov);
  ASSERT_TRUE(otherInstaller.lock());

  const Ended ended = Run(program, {"--mode=silent"});
  // The maker of `live` has to survive until the run is over; ended earlier, its folder would
  // rightly be removed.
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  EXPECT_EQ(ended.status, 81) << ended.output;
  EXPECT_FALSE(testsupport::Inspect(killed).exists);
  // Looking for a file inside shows that the kept folders were not emptied either.
  for (const std::string& kept : {live, unmarked, otherUsers, notARunsName})
    EXPECT_TRUE(testsupport::Inspect(kept + "/manifest.xml").exists) << kept;
  EXPECT_NE(Log().find("Removed " + killed + ", left by an earlier run"), std::string::npos)
      << Log();
}

TEST_F(SilentRunTest, AnAdministratorRunBlessesTheHelperToolOnceOutsideRvkMode) {
  testbed::HelperToolDoubles doubles(root_ / "commands.jsonl");
  doubles.InstallCommand(root_ / "commands/prompt", "prompt", 0);
  doubles.InstallCommand(root_ / "commands/bless", "bless", 0);
  // These variables put the recording doubles in place of the authorization and blessing commands,
  // so each call can be counted.
  extraEnvironment_ = {"VANDRY_TEST_AUTHORIZATION_COMMAND=" + root_ / "commands/prompt",
                       "VANDRY_TEST_BLESS_COMMAND=" + root_ / "commands/bless"};
  const std::string program = CopyBundle(root_ / "Downloads");
  testsupport::WriteFile(root_ / "Downloads/packages/ApplicationInfo.xml", "<applications/>");
  testsupport::WriteFile(root_ / "Downloads/resources/TalvoQFX.dylib", "library");
  // Another installer holds its lock: each run ends right after its start-up.
  NelvoUtils::SystemLevelMutex otherInstaller(InstallationLockId::kPlov);
  ASSERT_TRUE(otherInstaller.lock());

  // Status 81 shows that the run got as far as the held lock, and the blessing recorded below
  // shows that it comes before that point.
  EXPECT_EQ(Run(program, {"--mode=silent"}).status, 81);
  ASSERT_EQ(doubles.Argvs("bless").size(), 1u);
  EXPECT_EQ(doubles.Argvs("bless")[0].size(), 1u);  // the bundle's helper installer
  EXPECT_EQ(doubles.Argvs("prompt").size(), 1u);
  EXPECT_NE(Log().find("bless helper in Silent Mode"), std::string::npos);

  EXPECT_EQ(Run(program, {"--mode=RVK"}).status, 81);
  const std::string config = root_ / ("Downloads/" + kBundle + "/Contents/Resources/config.xml");
  std::string text = testsupport::ReadFile(config);
  // Turns the product code in the copied bundle's configuration into SRVK, so that plain silent
  // mode is tried with that product too. If SVDC were not there, replace would throw on the npos
  // position, so the test cannot pass with an unchanged file.
  text.replace(text.find("SVDC"), 4, "SRVK");
  testsupport::WriteFile(config, text);
  EXPECT_EQ(Run(program, {"--mode=silent"}).status, 81);
  // The record keeps adding up over the three runs, so a count still at one means that neither the
  // RVK mode nor the SRVK product blessed again.
  EXPECT_EQ(doubles.Argvs("bless").size(), 1u);
}

}  // namespace
