/*
 * Runs the HTTPS benchmark with a small valid request count, then with arguments it must refuse,
 * and tells the two apart by exit status and the cost line.
 */
#include <gtest/gtest.h>

#include <string>

#include "bench/program_run.h"
#include "testbed/support/build_paths.h"

namespace {

bench::ProgramRun RunRequests(const std::string& arguments) {
  return bench::RunProgram(build_paths::kHttpsRequests, arguments);
}

TEST(HttpsRequestsTest, PrintsTheCostPerRequestOrRefusesBadArguments) {
  bench::ProgramRun ok = RunRequests("--requests 3 --body 100");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("requests=3 cpu_ms_per_request="), std::string::npos) << ok.output;

  // Zero fails the range check, --body lacks its value and --what is unknown.
  for (const char* bad : {"--requests 0", "--body", "--what"}) {
    bench::ProgramRun refused = RunRequests(bad);
    EXPECT_NE(refused.status, 0) << bad;
    EXPECT_EQ(refused.output.find("cpu_ms_per_request="), std::string::npos) << bad;
  }
}

}  // namespace
