#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bench/program_run.h"
#include "pdm/validator_base.h"
#include "testbed/fixtures/zip_builder.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

bench::ProgramRun Bench(const std::string& arguments) {
  return bench::RunProgram(build_paths::kPdmOverlap, arguments);
}

// A tiny run prints its table; a served package that does not unpack to what
// the benchmark made fails it instead of being timed.
TEST(PdmOverlapTest, PrintsTheTableAndRefusesAPackageWithOtherContents) {
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);  // nginx's workers read the packages as another user
  const std::string args = "--runs 1 --scale 0.01 --profiles small --work " + dir / "work";
  bench::ProgramRun ok = Bench(args);
  ASSERT_EQ(ok.status, 0) << ok.output;
  for (const char* row : {"zip, many small entries    raw", "zip, many small entries    capped"})
    EXPECT_NE(ok.output.find(row), std::string::npos) << row << "\n" << ok.output;

  // Kept packages are reused: swap one for a valid archive of other files.
  const std::string served = dir / "work/www/small";
  testbed::ZipBuilder other;
  other.File("app/part00/file00000.bin", "not what was made");
  ASSERT_TRUE(other.Write(served + "/pkg.zip"));
  talvo::PackageDownloadManager::SHA256Validator validator;
  ASSERT_TRUE(
      validator.createSignatureFile(served + "/pkg.zip", served + "/validation.xml", 0x200000));
  bench::ProgramRun wrong = Bench(args);
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_NE(wrong.output.find("other bytes in app/part00/file00000.bin"), std::string::npos)
      << wrong.output;
}

}  // namespace
