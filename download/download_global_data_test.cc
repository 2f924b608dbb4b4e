/*
 * Drives a download session against a local HTTP server and checks what it leaves in memory and on
 * disk before and after the transfer proper. The fixture sets process-wide network state and
 * shortens the engine's waits; a session then goes through init(), the size request and
 * preparation, and a test reads the partial file, the meta file, the last error or the server's
 * request list. Tests that finish or clean up a download call close() first, then overwrite or
 * remove the files by path. The last tests need no server: they work on the segment pool and its
 * buffers directly.
 */
#include "download/download_global_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/dle_jobs.h"
#include "download/engine_log.h"
#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"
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
using platform::Timing;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Not a multiple of the segment size: four segments make 262144 bytes and leave 37856 for a short
// fifth one.
constexpr uint64_t kSize = 300000;
constexpr uint64_t kSegment = 65536;

// A file that can't be examined gives UINT64_MAX, not 0, so a missing file does not pass for an
// empty one in a size comparison.
uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : UINT64_MAX;
}

// Compresses in a single deflate() call, which needs the output to be large enough beforehand:
// deflateBound() gives the worst case for this stream and 32 bytes are added on top.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own zlib wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really produced. total_out
  // has to be read before deflateEnd() releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Keeps the reports of one kind.
class Recorder : public IDleIntercept {
 public:
  // The record is taken as text of exactly `size` bytes, with no reliance on a terminating zero.
  // The kind goes in front, so a report of kind 1 with the text "abc" is kept as "1:abc".
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t size) override {
    texts.emplace_back(std::to_string(kind) + ":" +
                       std::string(static_cast<const char*>(record), static_cast<size_t>(size)));
    return 0;
  }
  std::vector<std::string> texts;
};

// The engine's log file goes to a home of the test's own.
class EngineLogHome : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the log file is closed while its home directory
  // still exists.
  void TearDown() override { closeEngineLog(); }
  // Must be declared before `user`, whose initialiser calls home.path(). Destruction goes the
  // other way round, so the user set up with this path goes before the directory object does.
  testsupport::TempDir home;
  testsupport::ScopedConsoleUser user{testsupport::NobodyWithHome(home.path())};
};

class DownloadGlobalDataTest : public EngineLogHome {
 protected:
  // Proxy variables, the extra CA file, cookies and the time scale belong to the process, not to a
  // session. They are set here so that a previous test can't change what this one sees.
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile("");
    platform::net::CookieStore::Clear();
    // A tenth: the engine's limits on a peer's answers (the range probe's five
    // seconds, the answer's minute) stay far above what a loaded machine needs.
    Timing::SetScaleForTesting(0.1);
    server.AddRoute("/pkg/file.bin", {.body = testbed::Body::Generated(5, kSize)});
    server.Start();
  }
  void TearDown() override {
    // The scale is static and would carry over into the next test in the process, including those
    // that don't use this fixture.
    Timing::SetScaleForTesting(1);
    EngineLogHome::TearDown();
  }

  // The target folder does not exist yet: preparing the session has to create it, which the
  // clean-up test relies on. Tests change single fields of the result before passing it to init().
  DLEInputStructure Input(const std::string& path = "/pkg/file.bin") {
    DLEInputStructure input;
    input.serverfullpath = server.url(path);
    input.targetFolder = dir / "out";
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    return input;
  }
  std::string Partial() { return dir / "out/file.bin.kozdownload"; }
  // The meta file's name is the partial file's whole name plus DownloadGlobalData::kMetaSuffix, so
  // both follow from the target name and a later session for the same target finds them again.
  std::string Meta() { return Partial() + ".kozd"; }

  // A prepared session for the input; whether it resumes.
  bool Prepare(const DLEInputStructure& input, DownloadGlobalData& data) {
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT returns without a value and so can't
    // be used in a function that returns bool.
    EXPECT_TRUE(data.init(input));
    EXPECT_TRUE(data.initializeFileDownload()) << data.lastError().message;
    return !data.preferences().downloadFromStart;
  }

  testsupport::TempDir dir;
  testbed::TestServer server;
};

TEST_F(DownloadGlobalDataTest, RefusedInputIsAConfigurationError) {
  DownloadGlobalData data;
  DLEInputStructure input;
  EXPECT_FALSE(data.init(input));
  EXPECT_EQ(data.lastError().errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(data.lastError().message,
            "Input parameter structure contains invalid values as preference");
  // A session whose input was refused must refuse to prepare as well, instead of going on with
  // default values.
  EXPECT_FALSE(data.initializeFileDownload());
}

TEST_F(DownloadGlobalDataTest, SizeRequestRetriesOnlyIntermittentFailures) {
  server.AddRoute("/busy.bin", {.status = 503});
  server.AddRoute("/gone.bin", {.status = 404});
  struct Case {
    std::string path;
    size_t heads;
    int32_t errorType;
    // For an HTTP failure the last error carries the status code here, next to the engine's own
    // error type.
    int64_t code;
  } cases[] = {
      {"/busy.bin", static_cast<size_t>(kRetryPolicy.probeAttempts), ERROR_HTTP_FAILURE, 503},
      {"/gone.bin", 1, ERROR_HTTP_INVALID_URL, 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DownloadGlobalData data;
    ASSERT_TRUE(data.init(Input(c.path)));
    EXPECT_FALSE(data.retrieveRemoteFileSize());
    // Counts requests of whatever method to this path, so it also shows that no byte range probe
    // follows a failed size request. The 503 uses up the whole probeAttempts budget; the 404 ends
    // after one.
    EXPECT_EQ(server.RequestsTo(c.path).size(), c.heads);
    EXPECT_EQ(data.lastError().errorType, c.errorType);
    EXPECT_EQ(data.lastError().extendedErrorCode, c.code);
  }
}

TEST_F(DownloadGlobalDataTest, UntrustedCertificateEndsTheSizeRequestAtOnce) {
  // The answer wait (a nominal minute) lasts 15 s: a handshake slowed down by a loaded machine
  // must not pass for a server that does not answer.
  Timing::SetScaleForTesting(0.25);
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/pkg/file.bin", {.body = testbed::Body::Generated(5, kSize)});
  tls.Start();
  DLEInputStructure input = Input();
  input.serverfullpath = tls.url("/pkg/file.bin");
  DownloadGlobalData data;
  ASSERT_TRUE(data.init(input));
  // Has to exist before the session runs, to catch the lines logged during the size request.
  testing::EngineLogRecorder log;
  EXPECT_FALSE(data.initializeFileDownload());
  EXPECT_EQ(data.lastError().errorType, ERROR_HTTP_FAILURE);
  EXPECT_EQ(data.lastError().errorAction, kActionFatal);
  EXPECT_FALSE(data.lastError().userRetryable);
  // The retry path is recognised by its log text here: a certificate failure must not be classed
  // as intermittent, as repeating the request can't change the outcome.
  for (const auto& line : log.lines())
    EXPECT_EQ(line.message.find("intermittent"), std::string::npos) << line.message;
  // The size request comes before the folder and the partial file are made, so a failure there
  // leaves nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(Partial()));
}

TEST_F(DownloadGlobalDataTest, SizeRequestReportsTheETagAndSettlesByteRanges) {
  // This route answers a range request with the whole body, so the probe for the last two bytes
  // doesn't get its 206 of length 2. The empty file has no last two bytes to give. Both must fall
  // back to a single stream.
  server.AddRoute("/whole.bin", {.body = testbed::Body::Generated(6, 5000),
                                 .ranges = testbed::RangeMode::kWholeBody});
  server.AddRoute("/empty.bin", {.body = testbed::Body::Text("")});
  Recorder recorder;
  DownloadGlobalData data;
  ASSERT_TRUE(data.init(Input()));
  // Registered before the request, because the ETag is reported while retrieveRemoteFileSize()
  // runs.
  ASSERT_TRUE(data.addDLEIntercept(ETAG_RECEIVED, &recorder));
  EXPECT_FALSE(data.addDLEIntercept(ETAG_RECEIVED, nullptr));
  ASSERT_TRUE(data.retrieveRemoteFileSize());
  EXPECT_EQ(data.remoteSize(), kSize);
  EXPECT_FALSE(data.preferences().isSingleStreamFileDownload);
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_EQ(recorder.texts[0],
            "1:The value of ETAG for the file is " + data.responseHeader("ETag"));
  EXPECT_FALSE(data.responseHeader("ETag").empty());
  const size_t requests = server.Requests().size();
  EXPECT_TRUE(data.retrieveRemoteFileSize());  // known: no new request
  EXPECT_EQ(server.Requests().size(), requests);

  for (const char* path : {"/whole.bin", "/empty.bin"}) {
    SCOPED_TRACE(path);
    DownloadGlobalData single;
    ASSERT_TRUE(single.init(Input(path)));
    ASSERT_TRUE(single.retrieveRemoteFileSize());
    EXPECT_TRUE(single.preferences().isSingleStreamFileDownload);
  }
}

// Each case states a part of a 1000 byte file. A byte count of 0 means up to the end, so start 200
// gives 800 bytes. 200 + 801 = 1001 reaches one byte too far, and start 1000 is already the first
// address past the end. A single stream accepts an explicit count of 1000, as that is the whole
// file, but no start other than 0.
TEST_F(DownloadGlobalDataTest, FilePartMustLieInsideTheFile) {
  struct Case {
    bool single;
    uint64_t start;
    uint64_t bytes;
    bool ok;
    uint64_t wantStart;
    uint64_t wantBytes;
    int32_t errorType;
  } cases[] = {
      {false, 0, 0, true, 0, 1000, 0},
      {false, 200, 0, true, 200, 800, 0},
      {false, 200, 300, true, 200, 300, 0},
      {false, 200, 801, false, 0, 0, ERROR_INVALID_CONFIGURATION},
      {false, 1000, 0, false, 0, 0, ERROR_INVALID_CONFIGURATION},
      {true, 0, 1000, true, 0, 1000, 0},
      {true, 10, 0, false, 0, 0, ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED},
  };
  server.AddRoute("/k.bin", {.body = testbed::Body::Generated(1, 1000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.bytes));
    DownloadGlobalData data;
    DLEInputStructure input = Input("/k.bin");
    input.preferences.startAddress = c.start;
    input.preferences.bytesToDownload = c.bytes;
    ASSERT_TRUE(data.init(input));
    ASSERT_TRUE(data.retrieveRemoteFileSize());
    // Set after the size request, which settles this flag itself from the server's answer and
    // would overwrite an earlier value. It lets one range-capable route serve both kinds of case.
    data.preferences().isSingleStreamFileDownload = c.single;
    EXPECT_EQ(data.validateFilePartPreference(), c.ok);
    if (c.ok) {
      EXPECT_EQ(data.startAddress(), c.wantStart);
      EXPECT_EQ(data.bytesToDownload(), c.wantBytes);
    } else {
      EXPECT_EQ(data.lastError().errorType, c.errorType);
      EXPECT_TRUE(data.lastError().userRetryable);
    }
  }
}

TEST_F(DownloadGlobalDataTest, FreshStartMakesPartialAndMetaFiles) {
  DownloadGlobalData data;
  EXPECT_FALSE(Prepare(Input(), data));
  // The partial file gets its full size before a byte of the body is fetched, so its length says
  // nothing about how far a download has come.
  EXPECT_EQ(FileSize(Partial()), kSize);
  ASSERT_EQ(data.partialFilePath(), Partial());
  EXPECT_TRUE(data.partialFile().isOpen());
  EXPECT_EQ(data.status().downloadStatus, kStatusStopped);

  KOZDFileManager meta;
  // A second manager reads the file while the session still has it in use, so the headers must
  // already be written by the end of preparation, not at close().
  ASSERT_TRUE(meta.open(Meta()));
  EXPECT_TRUE(meta.isValid());
  std::map<std::string, std::string> headers;
  ASSERT_TRUE(meta.readHeaders(headers));
  std::map<std::string, std::string> expected;
  data.buildMetaHeaders(expected);
  EXPECT_EQ(headers, expected);
  // Both sides of the comparison above depend on buildMetaHeaders(). Checking values one by one
  // catches a mistake made there, which would otherwise show up equally on both sides.
  EXPECT_EQ(headers["FILE_SIZE"], std::to_string(kSize));
  EXPECT_EQ(headers["SEGMENT_SIZE"], std::to_string(kSegment));
  EXPECT_EQ(headers["SERVER_PATH"], server.url("/pkg/file.bin"));
  EXPECT_EQ(headers["NO_Of_BYTES_TO_DOWNLOAD"], std::to_string(kSize));
  EXPECT_EQ(headers["DOWNLOAD_START_ADDRESS"], "0");
  EXPECT_EQ(headers["ETAG"], data.responseHeader("ETag"));
}

// Runs two sessions over the same files for each case: the first leaves a partial and a meta file,
// the second changes one part of the identity. A null `trace` marks the case that must resume; the
// others must start afresh and log the given reason.
TEST_F(DownloadGlobalDataTest, ResumesOnlyWhenEveryIdentityHeaderMatches) {
  struct Case {
    const char* name;
    std::function<void(DLEInputStructure&)> change;
    const char* trace;
    // 0 takes the whole file. The start address case uses 1000 in both runs, since a first run of
    // 300000 bytes followed by one of 1000 would differ in byte count too, and not just in its
    // start.
    uint64_t firstBytes = 0;  // the first run's part
  } cases[] = {
      {"same", [](DLEInputStructure&) {}, nullptr},
      {"etag", [this](DLEInputStructure&) { server.SetValidators("/pkg/file.bin", "\"new\"", ""); },
       "Either ETAG value or server URL is changed from the last download. Hence download will "
       "resume from start again"},
      {"server path",
       [this](DLEInputStructure& in) {
         server.AddRoute("/pkg2/file.bin", {.body = testbed::Body::Generated(5, kSize)});
         in.serverfullpath = server.url("/pkg2/file.bin");
       },
       "Either ETAG value or server URL is changed from the last download. Hence download will "
       "resume from start again"},
      {"file size",
       [this](DLEInputStructure&) {
         // One byte more also raises the byte count, as the part runs to the end of the file. The
         // expected trace names the size, so that is the difference that must be reported.
         server.ModifyReply("/pkg/file.bin", [](testbed::Reply& r) {
           r.body = testbed::Body::Generated(5, kSize + 1);
         });
       },
       "File size has changed. Restarting the download"},
      {"segment size", [](DLEInputStructure& in) { in.preferences.segmentSize = 2 * kSegment; },
       "segment size has changed. Restarting the download"},
      {"byte count", [](DLEInputStructure& in) { in.preferences.bytesToDownload = kSize - 10; },
       "NoOfBytesToDownload has changed. Restarting the download"},
      {"start address",
       [](DLEInputStructure& in) {
         in.preferences.startAddress = 10;
         in.preferences.bytesToDownload = 1000;
       },
       "start address of downloading has changed now. Restarting the download", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered anew for each case to undo validators or replies changed by the one before. The
    // fixed ETag keeps the file size case from differing in its ETag as well.
    server.AddRoute("/pkg/file.bin",
                    {.body = testbed::Body::Generated(5, kSize), .etag = "\"fixed\""});
    std::filesystem::remove_all(dir / "out");
    {
      // The inner block ends the first session before the second one opens the same two files.
      DownloadGlobalData first;
      DLEInputStructure input = Input();
      input.preferences.bytesToDownload = c.firstBytes;
      ASSERT_FALSE(Prepare(input, first));
      // A recognisable mark in the first 8 bytes: it must survive a resume and be gone after a
      // fresh start.
      ASSERT_TRUE(first.partialFile().writeAt(0, "OLDBYTES", 8));
    }
    DLEInputStructure input = Input();
    input.preferences.bytesToDownload = c.firstBytes;
    c.change(input);
    testing::EngineLogRecorder log;
    DownloadGlobalData second;
    const bool resumed = Prepare(input, second);
    EXPECT_EQ(resumed, c.trace == nullptr);
    if (c.trace) {
      EXPECT_TRUE(log.contains(nelvo::kLogTrace, c.trace));
    }
    const std::string partial = ReadFile(Partial());
    // The partial file is sized to the requested part, not to the remote file: 299990 bytes in the
    // byte count case, 1000 in the start address case.
    EXPECT_EQ(partial.size(), second.bytesToDownload());
    // A fresh start keeps nothing of the earlier bytes.
    EXPECT_EQ(partial.substr(0, 8) == "OLDBYTES", resumed);
    KOZDFileManager meta;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> expected;
    // Whether resumed or restarted, the meta file must end up describing this run. Headers left
    // from the earlier one would make the next resume compare against the wrong identity.
    second.buildMetaHeaders(expected);
    ASSERT_TRUE(meta.open(Meta()));
    ASSERT_TRUE(meta.readHeaders(headers));
    EXPECT_EQ(headers, expected);
  }
}

TEST_F(DownloadGlobalDataTest, MetaOrPartialAloneStartsFresh) {
  for (bool keepMeta : {true, false}) {
    SCOPED_TRACE(keepMeta ? "meta alone" : "partial alone");
    std::filesystem::remove_all(dir / "out");
    {
      DownloadGlobalData first;
      ASSERT_FALSE(Prepare(Input(), first));
    }
    // A meta file without data would claim segments that aren't there, and data without a meta
    // file doesn't tell which segments are complete, so neither is enough to resume from.
    std::filesystem::remove(keepMeta ? Partial() : Meta());
    DownloadGlobalData second;
    EXPECT_FALSE(Prepare(Input(), second));
    EXPECT_EQ(FileSize(Partial()), kSize);
    EXPECT_TRUE(std::filesystem::exists(Meta()));
  }

  // A meta file without its marker is not trusted.
  WriteFile(Meta(), "garbage");
  // The loop left a full partial file behind, so the damaged meta file alone is what forces the
  // fresh start here.
  DownloadGlobalData third;
  EXPECT_FALSE(Prepare(Input(), third));
  KOZDFileManager meta;
  ASSERT_TRUE(meta.open(Meta()));
  EXPECT_TRUE(meta.isValid());
}

// With the single stream asked for by the client, preparation contacts no server: size and ETag
// stay unknown, and there is no identity to store for a resume. A bad URL therefore doesn't show
// at this stage.
TEST_F(DownloadGlobalDataTest, SingleStreamKeepsNoMetaFile) {
  DLEInputStructure input = Input();
  input.preferences.singleStreamDownload = true;
  DownloadGlobalData data;
  EXPECT_FALSE(Prepare(input, data));
  EXPECT_TRUE(server.Requests().empty());  // no size request
  EXPECT_TRUE(data.preferences().isSingleStreamFileDownload);
  EXPECT_TRUE(data.singleStreamPreferenceSeen());
  EXPECT_EQ(data.responseHeader("ETag"), "");
  EXPECT_FALSE(std::filesystem::exists(Meta()));
  EXPECT_TRUE(std::filesystem::exists(Partial()));
  ASSERT_FALSE(data.preferences().headerObjects.empty());
  // The gzip header is added as the last one, after the headers already in the list.
  EXPECT_EQ(data.preferences().headerObjects.back().headerName, "Accept-Encoding");
  EXPECT_EQ(data.preferences().headerObjects.back().headerValue, "gzip");
}

TEST_F(DownloadGlobalDataTest, RenameNeverReplacesAFile) {
  DownloadGlobalData data;
  Prepare(Input(), data);
  // The session's own handle is closed first, as the test then replaces the partial file's
  // contents by path.
  data.close();
  WriteFile(Partial(), "payload");
  WriteFile(dir / "out/taken.bin", "someone else's");
  EXPECT_FALSE(data.renameDownloadedFile("taken.bin"));
  EXPECT_EQ(data.lastError().errorType, ERROR_RENAME_FAILED);
  EXPECT_EQ(data.lastError().message,
            "Failed to rename the file as there is already another file with that name present");
  EXPECT_EQ(ReadFile(dir / "out/taken.bin"), "someone else's");
  // A refused rename loses nothing: the data stays under its partial name, so the same session can
  // try again, as the next call does.
  EXPECT_EQ(ReadFile(Partial()), "payload");

  // An empty name stands for the target file name given in the input.
  EXPECT_TRUE(data.renameDownloadedFile(""));
  EXPECT_EQ(ReadFile(dir / "out/file.bin"), "payload");
  EXPECT_FALSE(std::filesystem::exists(Partial()));
}

TEST_F(DownloadGlobalDataTest, UnzipInflatesIntoTheTargetAndNeverReplacesOne) {
  DownloadGlobalData data;
  Prepare(Input(), data);
  data.close();
  const std::string text = testbed::GeneratedBytes(9, 0, 50000);
  WriteFile(Partial(), Gzip(text));
  ASSERT_TRUE(data.unzipDownloadedFile(""));
  EXPECT_EQ(ReadFile(dir / "out/file.bin"), text);
  EXPECT_FALSE(std::filesystem::exists(Partial()));

  WriteFile(Partial(), Gzip("again"));
  EXPECT_FALSE(data.unzipDownloadedFile(""));
  EXPECT_EQ(data.lastError().errorType, ERROR_RENAME_FAILED);
  EXPECT_EQ(data.lastError().message,
            "Failed to unzip the file as there is already another file with that name present");
  EXPECT_EQ(ReadFile(dir / "out/file.bin"), text);
  // Unlike a refused rename, a refused unzip removes the partial file. That is why the next step
  // has to write it again before it can try another name.
  EXPECT_FALSE(std::filesystem::exists(Partial()));

  WriteFile(Partial(), "not gzip");
  EXPECT_FALSE(data.unzipDownloadedFile("other.bin"));
  // Data that can't be inflated must not leave an empty or half-written file under the final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/other.bin"));
}

TEST_F(DownloadGlobalDataTest, CleanOutputRemovesWhatTheSessionMade) {
  {
    DownloadGlobalData data;
    Prepare(Input(), data);
    data.close();
    data.cleanOutput();
    // The folder did not exist before this session, so it goes along with the files in it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // Now the folder is there first, with a file of someone else's. Only the session's two files may
  // go; the folder and the other file stay.
  std::filesystem::create_directories(dir / "out");
  WriteFile(dir / "out/keep.txt", "mine");
  DownloadGlobalData data;
  Prepare(Input(), data);
  data.close();
  data.cleanOutput();
  EXPECT_FALSE(std::filesystem::exists(Partial()));
  EXPECT_FALSE(std::filesystem::exists(Meta()));
  EXPECT_EQ(ReadFile(dir / "out/keep.txt"), "mine");
}

// Reports are kept by class, and one call works through the lowest class that has some. The 404 is
// fatal and ends the first call, leaving the connection class untouched. The second call
// classifies both connection reports, so the count becomes 2 and the code returned is that of the
// last one, 61.
TEST_F(DownloadGlobalDataTest, PendingErrorsAreTakenLowestClassFirst) {
  DownloadGlobalData data;
  DLEErrorInfo error;
  int32_t errorClass = -1;
  EXPECT_EQ(data.takeNextError(error, errorClass), kActionNoError);
  auto report = [](int32_t errorClass, int64_t code) {
    DLEErrorReport made;
    made.errorClass = errorClass;
    made.extendedCode = code;
    return made;
  };
  data.addError(report(kClassNotFound, 404));
  data.addError(report(ERROR_HTTP_CONNECTION_ERR, -4));
  data.addError(report(ERROR_HTTP_CONNECTION_ERR, 61));
  EXPECT_EQ(data.takeNextError(error, errorClass), kActionFatal);
  EXPECT_EQ(errorClass, kClassNotFound);
  EXPECT_EQ(error.errorType, ERROR_HTTP_INVALID_URL);
  EXPECT_EQ(data.takeNextError(error, errorClass), kActionRetryNow);
  EXPECT_EQ(errorClass, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_EQ(error.extendedErrorCode, 61);
  EXPECT_EQ(data.retryAccounting().classCount(ERROR_HTTP_CONNECTION_ERR), 2u);

  // Makes the activity entries that the calls for thread 1 below write to; threadActivity().at(1)
  // would throw without one.
  data.prepareThreadActivity(2);
  data.markJobStarted(1);
  data.addSerializedBytes(1, 4096);
  // Bytes handed to the writer count as progress and clear the retry count, so separate failures
  // in a long download don't add up to the limit.
  EXPECT_EQ(data.retryAccounting().classCount(ERROR_HTTP_CONNECTION_ERR), 0u);
  EXPECT_TRUE(data.threadActivity().at(1).active.load());
  EXPECT_EQ(data.threadActivity().at(1).bytes.load(), 4096u);
  data.addError(report(http_timeout_error, 60));
  // Dropped reports leave without being classified, so the next call finds nothing pending.
  data.dropErrors(http_timeout_error);
  EXPECT_EQ(data.takeNextError(error, errorClass), kActionNoError);
}

// A job whose segment already has all its bytes (its earlier run was stopped after the last
// read) commits them only after the client's check: a refused segment is fetched again.
TEST_F(DownloadGlobalDataTest, ASegmentAlreadyInHandIsCheckedBeforeItIsWritten) {
  // Answers with a fixed value and counts the segment checks alone; other kinds of report get the
  // same answer but aren't counted. 0 accepts the segment, 1 refuses it.
  struct Verdict : IDleIntercept {
    int32_t handleDleCallback(uint32_t kind, const void*, int32_t) override {
      if (kind == VALIDATE_SEGMENT)
        ++calls;
      return answer;
    }
    int32_t answer = 0;
    int calls = 0;
  };
  for (const int32_t answer : {1, 0}) {
    SCOPED_TRACE(answer);
    DownloadGlobalData data;
    ASSERT_TRUE(data.init(Input()));
    Verdict verdict;
    verdict.answer = answer;
    data.addDLEIntercept(VALIDATE_SEGMENT, &verdict);
    // The session is not prepared by initializeFileDownload() here, so the test sets up a pool
    // with room for one segment itself.
    ASSERT_TRUE(data.segmentPool().reset(1));
    DownloadSegment* segment = nullptr;
    ASSERT_TRUE(data.segmentPool().createAndGetSegmentFromPool(0, &segment));
    segment->set(0, kSegment, 0);
    ASSERT_TRUE(segment->allocateBuffer());
    DownloadJob job(0);
    // The offset equals the segment's length, so no bytes are left to fetch and run() goes
    // straight to the client's check.
    ASSERT_TRUE(job.initialize(&data, segment, kSegment));
    EXPECT_EQ(job.run(0), answer == 0 ? kJobDone : kJobFailed);
    EXPECT_EQ(verdict.calls, 1);
    // Accepting queues one write job for the segment. Refusing must queue none, or the refused
    // bytes would reach the partial file.
    EXPECT_EQ(data.queueLength(JobPoolContainer::kSerializationQueue), answer == 0 ? 1 : 0);
    DLEErrorInfo error;
    int32_t errorClass = 0;
    EXPECT_EQ(data.takeNextError(error, errorClass),
              answer == 0 ? kActionNoError : kActionRetryNow);
    if (answer != 0) {
      EXPECT_EQ(errorClass, ERROR_SEGMENT_VALIDATION_FAILURE);
      EXPECT_EQ(job.offset(), 0u);  // fetched again from its first byte
    }
  }
}

using SegmentPoolTest = EngineLogHome;

// Starts with room for 4. Index 4 is outside it for a plain request; createNextSegmentInPool() may
// double the room to 8, which makes 7 the highest index it accepts.
TEST_F(SegmentPoolTest, GrowsOnlyUpToTwiceItsCapacity) {
  SegmentPool pool;
  ASSERT_TRUE(pool.reset(4));
  DownloadSegment* segment = nullptr;
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(4, &segment));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(3, &segment));
  segment->set(100, 50, 3);
  // `end` is the last byte's address, not the one after it: 100 + 50 - 1 = 149.
  EXPECT_EQ(segment->end, 149u);
  ASSERT_TRUE(segment->allocateBuffer());
  EXPECT_EQ(segment->bufferSize, 50u);
  DownloadSegment* kept = segment;

  EXPECT_FALSE(pool.createNextSegmentInPool(8, &segment));
  // A refused request must leave the capacity as it was, not grow the pool first and then fail.
  EXPECT_EQ(pool.capacity(), 4u);
  ASSERT_TRUE(pool.createNextSegmentInPool(7, &segment));
  EXPECT_EQ(pool.capacity(), 8u);
  // Read through the pointer taken before the growth: jobs hold raw segment pointers, so growing
  // must not move existing segments.
  EXPECT_EQ(kept->start, 100u);  // grown with its segments kept
  EXPECT_TRUE(pool.freeSegmentInPool(3));
  // Freeing twice succeeds both times; only an index outside the pool is an error.
  EXPECT_TRUE(pool.freeSegmentInPool(3));
  EXPECT_FALSE(pool.freeSegmentInPool(8));
  EXPECT_TRUE(pool.reset(0));
  EXPECT_EQ(pool.capacity(), 0u);
}

TEST_F(SegmentPoolTest, BuffersAreRecycledAndOnlyAsManyKeptAsConfigured) {
  SegmentPool pool;
  // At most 2 idle buffers of 4096 bytes are kept for reuse; this is set before segments ask for
  // memory.
  pool.buffers().configure(2, 4096);
  ASSERT_TRUE(pool.reset(8));
  std::vector<uint8_t*> first;
  for (uint64_t i = 0; i < 3; ++i) {
    DownloadSegment* segment = nullptr;
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(i, &segment));
    segment->set(i * 4096, i == 2 ? 100 : 4096, i);  // the last segment is short
    ASSERT_TRUE(segment->allocateBuffer());
    // Writes the last usable byte, which would fault if the mapping were shorter than bufferSize
    // claims, the short 100 byte segment included.
    segment->buffer[segment->bufferSize - 1] = static_cast<uint8_t>(i + 1);
    // Addresses are kept for comparison alone and not read through later, as the third buffer is
    // unmapped below.
    first.push_back(segment->buffer.get());
  }
  EXPECT_EQ(pool.buffers().mappedCount(), 3u);
  for (uint64_t i = 0; i < 3; ++i)
    EXPECT_TRUE(pool.freeSegmentInPool(i));
  EXPECT_EQ(pool.buffers().idleCount(), 2u);  // the third was unmapped

  // New segments take the kept buffers as they are, then map again.
  for (uint64_t i = 3; i < 6; ++i) {
    DownloadSegment* segment = nullptr;
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(i, &segment));
    segment->set(i * 4096, 4096, i);
    ASSERT_TRUE(segment->allocateBuffer());
    EXPECT_EQ(segment->bufferSize, 4096u);
    // The two kept are the first two given back; the third's pages went to the system.
    const bool reused = segment->buffer.get() == first[0] || segment->buffer.get() == first[1];
    // Segments 3 and 4 take the two idle buffers and segment 5 needs a new one. The third old
    // address is left out of the comparison, because the system may hand it out again for a new
    // mapping.
    EXPECT_EQ(reused, i < 5) << i;
  }
  EXPECT_EQ(pool.buffers().reusedCount(), 2u);
  // Counts mappings made so far, not those that exist now: 3 in the first round and 1 for segment
  // 5, although one has been unmapped since.
  EXPECT_EQ(pool.buffers().mappedCount(), 4u);
  // Releasing a segment gives its buffer back; ending the download unmaps them all.
  DownloadSegment* segment = nullptr;
  // Index 3 is still in use, so asking for it again replaces that segment. Its buffer goes back
  // and the idle count rises from 0 to 1.
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(3, &segment));
  EXPECT_EQ(pool.buffers().idleCount(), 1u);
  EXPECT_TRUE(pool.reset(0));
  EXPECT_EQ(pool.buffers().idleCount(), 0u);
}

}  // namespace
}  // namespace dle
