/*
 * Runs the fetch program against a test server inside the test process and judges it by exit
 * status, printed output and the files it leaves. Each test adds its route before starting the
 * server, then builds the command line from the server's URL and paths in a temporary folder.
 * Expected digests come from the generator's seed and size, not from the downloaded file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/program_run.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_server.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace {

bench::ProgramRun Fetch(const std::string& arguments) {
  return bench::RunProgram(build_paths::kDleFetch, arguments);
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminator; the zero padding in the format keeps a byte such as 0x0a as
  // "0a".
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

TEST(DleFetchTest, DownloadsAndPrintsTheDigestOrFails) {
  testsupport::TempDir dir;
  testbed::TestServer server;
  constexpr uint64_t kSize = 700000;
  server.AddRoute("/f.bin", {.body = testbed::Body::Generated(3, kSize)});
  server.Start();

  // At 65536 bytes a segment, 700000 bytes make ten full segments and a last one of 44640.
  bench::ProgramRun ok =
      Fetch(server.url("/f.bin") + " --out " + dir / "f.bin" + " --threads 4 --segment 65536");
  EXPECT_EQ(ok.status, 0) << ok.output;
  // The trailing space keeps a longer number that starts with the same digits from matching.
  EXPECT_NE(ok.output.find("bytes=700000 "), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("sha256=" + Sha256(testbed::GeneratedBytes(3, 0, kSize))),
            std::string::npos)
      << ok.output;

  bench::ProgramRun missing = Fetch(server.url("/none.bin") + " --out " + dir / "n.bin");
  EXPECT_NE(missing.status, 0) << missing.output;
  EXPECT_EQ(missing.output.find("sha256="), std::string::npos);
}

// The engine's log goes to the home given, or to one of the run's own that goes with it: never
// to the caller's home (here the test's, named by HOME and XDG_STATE_HOME).
TEST(DleFetchTest, KeepsTheEngineLogOutOfTheCallersHome) {
  testsupport::TempDir dir;
  testbed::TestServer server;
  server.AddRoute("/f.bin", {.body = testbed::Body::Generated(4, 300000)});
  server.Start();
  const std::string log = "/Vandry/TVD/TalvoDownload/DLM.log";
  // XDG_STATE_HOME must be set, because a std::string cannot be built from a null pointer.
  const std::string callers = std::string(std::getenv("XDG_STATE_HOME")) + log;

  bench::ProgramRun own = Fetch(server.url("/f.bin") + " --out " + dir / "a.bin");
  EXPECT_EQ(own.status, 0) << own.output;
  bench::ProgramRun given =
      Fetch(server.url("/f.bin") + " --out " + dir / "b.bin" + " --home " + dir / "home");
  EXPECT_EQ(given.status, 0) << given.output;
  // Finding the log here shows that the relative path is right, so its absence from the caller's
  // home means something.
  EXPECT_TRUE(std::filesystem::exists(dir / ("home/.local/state" + log)));
  EXPECT_FALSE(std::filesystem::exists(callers));
  // The run's own home under TMPDIR went with it.
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR")))
    EXPECT_EQ(entry.path().filename().string().rfind("dle_fetch-home.", 0), std::string::npos)
        << entry.path();
}

}  // namespace
