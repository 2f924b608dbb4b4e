/*
 * Checks that UntrustedProgramReason returns an empty reason for a properly placed program and
 * otherwise a text naming what is wrong. The fixture lays out one good program under a temporary
 * root. The table test builds a fresh copy for each case, spoils it in one way and looks for a
 * fragment of the reason. SetRootForTesting has to run before the function is asked, since the
 * verdict depends on where the root lies.
 */
#include "platform/program_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

// The expected reasons below spell this number out as text, so both have to change together.
constexpr uid_t kNobody = 65534;

// A program installed under a test root as an installer lays it out.
class ProgramPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(root_.c_str(), 0755);
    SetRootForTesting(root_);
    testsupport::WriteFile(program_, "#!/bin/sh\n");
    chmod(program_.c_str(), 0755);
  }
  void TearDown() override { SetRootForTesting(""); }

  // Members are initialised in declaration order, so temp_ must stay above the paths built from
  // it.
  testsupport::TempDir temp_;
  const std::string root_ = temp_ / "root";
  const std::string folder_ = root_ + "/var/lib/Maker/Tool.app";
  const std::string program_ = folder_ + "/tool";
};

TEST_F(ProgramPlacementTest, AProgramOnlyRootAndWeCouldHavePlacedIsTrusted) {
  EXPECT_EQ(UntrustedProgramReason(program_), "");
  EXPECT_EQ(UntrustedProgramReason(root_ + "//var/lib/Maker/Tool.app/tool"), "");
  // Outside the root the chain goes up to "/".
  EXPECT_EQ(UntrustedProgramReason("/usr/bin/env"), "");
}

TEST_F(ProgramPlacementTest, AnythingOthersCouldHaveChangedIsRefused) {
  const struct {
    const char* name;
    // A failed ASSERT inside such a lambda returns from the lambda only; the loop still goes on to
    // judge the path.
    std::function<void(const std::string& folder, const std::string& program)> change;
    std::string path;  // the program's path unless set
    const char* reason;
  } cases[] = {
      {"group-writable folder", [](auto& f, auto&) { chmod(f.c_str(), 0775); }, "",
       "Tool.app is writable by others"},
      {"world-writable program", [](auto&, auto& p) { chmod(p.c_str(), 0757); }, "",
       "tool is writable by others"},
      {"folder of another user",
       [](auto& f, auto&) { ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0); }, "",
       "Tool.app belongs to user 65534"},
      {"program of another user",
       [](auto&, auto& p) { ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0); }, "",
       "tool belongs to user 65534"},
      {"program is a link",
       [](auto& f, auto& p) {
         // The relative target resolves beside the link, so the path still reaches the same script
         // and only the link is new.
         rename(p.c_str(), (f + "/real").c_str());
         ASSERT_EQ(symlink("real", p.c_str()), 0);
       },
       "", "tool is a link"},
      {"folder is a link",
       [](auto& f, auto&) {
         rename(f.c_str(), (f + ".real").c_str());
         ASSERT_EQ(symlink("Tool.app.real", f.c_str()), 0);
       },
       "", "Tool.app is a link"},
      {"program is a folder",
       [](auto&, auto& p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);
       },
       "", "tool is no regular file"},
      {"missing", [](auto&, auto& p) { unlink(p.c_str()); }, "", "tool cannot be read"},
      {"relative path", [](auto&, auto&) {}, "var/lib/tool", "is no absolute path"},
      {"dot-dot component", [](auto&, auto&) {}, "/var/../var/lib/Maker/Tool.app/tool",
       "holds a relative component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip goes by the case's name: a new case that calls chown needs "another user" in its
    // name, or it fails without root.
    if (geteuid() != 0 && std::string(c.name).find("another user") != std::string::npos)
      continue;  // only root can give files away
    // A tree of its own for each case, because the changes (renames, modes, owners) would
    // otherwise carry over into the next one.
    testsupport::TempDir temp;
    const std::string root = temp / "root";
    mkdir(root.c_str(), 0755);
    SetRootForTesting(root);
    const std::string folder = root + "/var/lib/Maker/Tool.app";
    const std::string program = folder + "/tool";
    testsupport::WriteFile(program, "#!/bin/sh\n");
    chmod(program.c_str(), 0755);
    c.change(folder, program);
    const std::string path = c.path.empty() ? program : c.path;
    const std::string reason = UntrustedProgramReason(path);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // Outside the root the chain reaches the temporary folder, writable by all.
  SetRootForTesting(root_);
  testsupport::WriteFile(temp_ / "elsewhere", "#!/bin/sh\n");
  // With 0755 the file itself passes, so the "writable by others" found below has to come from a
  // folder above it.
  chmod((temp_ / "elsewhere").c_str(), 0755);
  EXPECT_NE(UntrustedProgramReason(temp_ / "elsewhere").find("is writable by others"),
            std::string::npos);
}

}  // namespace
}  // namespace platform
