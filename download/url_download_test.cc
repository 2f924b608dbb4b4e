/*
 * Runs whole downloads through the engine's C-style handle calls against a local test server and
 * checks both the saved bytes and the requests that arrived. Expect calls Download, which
 * registers a Completion for the two end events, starts the run and blocks until one of them
 * arrives or a minute passes. The result is then compared with the generated body, and the
 * server's request list shows whether ranges and the right credentials were sent. The fixture
 * resets process-wide network and timing settings around each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "download/engine_log.h"
#include "download/file_downloader_handle.h"
#include "platform/net/cookie_store.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using namespace std::chrono_literals;

// With the segment size of 0x10000 set in Download, this makes five full segments and a short last
// one: 5 * 65536 + 321 = 328001 bytes.
constexpr uint64_t kSize = 5 * 0x10000 + 321;

struct Completion : IDleIntercept {
  int32_t handleDleCallback(uint32_t kind, const void*, int32_t) override {
    std::lock_guard hold(mutex);
    done |= kind == DOWNLOAD_COMPLETE;
    failed |= kind == DOWNLOAD_ERROR;
    changed.notify_all();
    return 0;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool failed = false;
};

// Downloads `url` in segments into `folder`/file.bin; true when it completed.
bool Download(const std::string& url, const std::string& folder) {
  DLELibRef* lib = nullptr;
  FileDownloaderHandle* handle = nullptr;
  if (initializeDownloadLibRef(&lib) != 0 || createFileDownloader(&lib, &handle) != 0)
    return false;
  // The handle is given this object's address, so it has to outlive the handle;
  // closeFileDownloader runs before it goes out of scope.
  Completion completion;
  for (uint32_t kind : {DOWNLOAD_ERROR, DOWNLOAD_COMPLETE})
    addFileDownloaderIntercept(&handle, static_cast<int32_t>(kind), &completion);
  DLEInputStructure input;
  input.serverfullpath = url;
  input.targetFolder = folder;
  input.targetFileName = "file.bin";
  input.preferences.segmentSize = 0x10000;
  input.preferences.threadCount = 3;
  input.adaptiveThreadControl = false;
  bool done = false;
  if (initFileDownloader(&handle, input) == 0 && runFileDownloader(&handle) == 0) {
    std::unique_lock hold(completion.mutex);
    // The predicate is tested before sleeping, so an event that came before this line is not
    // missed. An error ends the wait early, and the final test of `done` turns that, like a
    // timeout, into false.
    done = completion.changed.wait_for(hold, 60s, [&] {
      return completion.done || completion.failed;
    }) && completion.done;
  }
  closeFileDownloader(&handle);
  releaseDownloadLibRef(&lib);
  return done;
}

class UrlDownloadTest : public ::testing::Test {
 protected:
  // These settings outlive a single test, so they are set here before each one; the time scale is
  // put back to 1 in TearDown.
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile("");
    platform::net::CookieStore::Clear();
    platform::Timing::SetScaleForTesting(0.01);
  }
  void TearDown() override {
    platform::Timing::SetScaleForTesting(1);
    closeEngineLog();
  }
  void Expect(testbed::TestServer& server, const std::string& url,
              const std::string& authorization) {
    SCOPED_TRACE(url);
    // A new folder per run, so a file left by an earlier download cannot satisfy the comparison.
    const std::string folder = dir / std::to_string(++runs);
    // A failed ASSERT returns from Expect alone; the calling test goes on with its next statement.
    ASSERT_TRUE(Download(url, folder));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 328001 bytes.
    EXPECT_TRUE(testsupport::ReadFile(folder + "/file.bin") ==
                testbed::GeneratedBytes(3, 0, kSize));
    bool ranged = false;
    for (const auto& request : server.RequestsTo("/d/file.bin")) {
      EXPECT_EQ(request.header("Authorization"), authorization);
      // One request with a Range header is enough, while the Authorization check applies to each
      // request.
      ranged |= request.has_header("Range");
    }
    EXPECT_TRUE(ranged);
    server.ClearRequests();
  }

  testsupport::TempDir dir;
  int runs = 0;
};

// IPv6 literals with and without a port, and a URL with user information
// (sent as Basic authentication, never as part of the host), all download in
// segments from the testbed.
TEST_F(UrlDownloadTest, Ipv6LiteralsAndUserInformationDownload) {
  testbed::TestServer v6;
  v6.AddRoute("/d/file.bin", {.body = testbed::Body::Generated(3, kSize)});
  v6.Start("::1", 0);
  Expect(v6, v6.url("/d/file.bin", "[::1]"), "");
  v6.Stop();

  testbed::TestServer v4;
  v4.AddRoute("/d/file.bin", {.body = testbed::Body::Generated(3, kSize)});
  v4.Start();
  Expect(v4, "http://user:pw@127.0.0.1:" + std::to_string(v4.port()) + "/d/file.bin",
         "Basic dXNlcjpwdw==");
}

// Without a port the URL means port 80, which this machine may have in use.
TEST_F(UrlDownloadTest, AnIpv6LiteralWithoutAPortDownloadsFromPort80) {
  testbed::TestServer server;
  server.AddRoute("/d/file.bin", {.body = testbed::Body::Generated(3, kSize)});
  // A std::runtime_error from Start skips the test instead of failing it, since the port depends
  // on the machine.
  try {
    server.Start("::1", 80);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 80 of ::1 is taken";
  }
  Expect(server, "http://[::1]/d/file.bin", "");
}

}  // namespace
}  // namespace dle
