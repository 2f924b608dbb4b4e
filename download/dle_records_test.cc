#include "download/dle_records.h"

#include <gtest/gtest.h>

#include "download/dle_intercepts.h"
#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"

namespace dle {
namespace {

using testing::EngineLogRecorder;

TEST(DLEPreferencesTest, DefaultsAreTheDocumentedOnes) {
  DLEPreferences preferences;
  EXPECT_EQ(preferences.marrowduneBlockSize, 0x20000u);
  EXPECT_EQ(preferences.segmentSize, 0x200000u);
  EXPECT_EQ(preferences.threadCount, 0u);
  EXPECT_TRUE(preferences.addCompressionHeader);
  EXPECT_EQ(preferences.maxRetryAfterSeconds, 60u);
  EXPECT_FALSE(preferences.useAdaptiveAlgorithm || preferences.isMarrowduneDownload ||
               preferences.isTailFirstDownload || preferences.singleStreamDownload ||
               preferences.noRetryOnSpecificHttpErrors || preferences.replaceExtraHeaders ||
               preferences.isUrlEncoded);

  DLEInputStructure input;
  EXPECT_TRUE(input.adaptiveThreadControl);
  EXPECT_TRUE(input.resumeDownload);

  DLESessionPreferences session;
  EXPECT_EQ(session.threadCount, 12u);
  EXPECT_TRUE(session.downloadFromStart);
  EXPECT_EQ(session.retryAfterLimit, 60u);
  EXPECT_EQ(session.isHttps, 0);
}

TEST(DLEPreferencesTest, SegmentSizeIsClampedWithItsLogLine) {
  struct Case {
    uint64_t given, kept;
    const char* line;
  };
  const Case cases[] = {
      {1000, 65536,
       "preference segment size (1000) is less than the minimum value and hence setting the "
       "minimum value (65536) now"},
      {8 * 1024 * 1024, 4194304,
       "preference segment size (8388608) is more than the maximum value and hence setting the "
       "maximum value (4194304) now"},
      {65536, 65536, nullptr},
      {4194304, 4194304, nullptr},
  };
  for (const Case& c : cases) {
    EngineLogRecorder log;
    DLESessionPreferences session;
    DLEPreferences preferences;
    preferences.segmentSize = c.given;
    EXPECT_TRUE(session.setPreferences(preferences));
    EXPECT_EQ(session.segmentSize, c.kept) << c.given;
    if (c.line)
      EXPECT_TRUE(log.contains(nelvo::kLogTrace, c.line)) << c.given;
    else
      EXPECT_TRUE(log.lines().empty()) << c.given;
  }
}

TEST(DLEPreferencesTest, ThreadCountFollowsTheAlgorithmsRange) {
  struct Case {
    bool adaptive;
    uint64_t given, kept;
  };
  // Without the adaptive algorithm an out-of-range count keeps the one before (12).
  const Case cases[] = {{false, 0, 12}, {false, 16, 12}, {false, 15, 15}, {false, 1, 1},
                        {true, 0, 40},  {true, 51, 40},  {true, 50, 50},  {true, 1, 1}};
  for (const Case& c : cases) {
    EngineLogRecorder log;
    DLESessionPreferences session;
    DLEPreferences preferences;
    preferences.useAdaptiveAlgorithm = c.adaptive;
    preferences.threadCount = c.given;
    session.setPreferences(preferences);
    EXPECT_EQ(session.threadCount, c.kept) << c.adaptive << " " << c.given;
    EXPECT_EQ(log.contains(nelvo::kLogInfo, "Using New Adaptive Algorithm"), c.adaptive);
  }

  // A count set before stays when a later one is out of range.
  DLESessionPreferences session;
  DLEPreferences preferences;
  preferences.threadCount = 7;
  session.setPreferences(preferences);
  preferences.threadCount = 99;
  session.setPreferences(preferences);
  EXPECT_EQ(session.threadCount, 7u);
}

TEST(DLEPreferencesTest, EmptyCredentialsKeepTheOnesSetBefore) {
  DLESessionPreferences session;
  DLEPreferences first;
  first.proxyUserName = "corp\\jdoe";
  first.proxyPassword = "secret";
  first.serverUserName = "s";
  first.serverPassword = "t";
  session.setPreferences(first);

  DLEPreferences second;
  second.proxyUserName = "other";
  session.setPreferences(second);
  EXPECT_EQ(session.proxyUserName, "other");
  EXPECT_EQ(session.proxyPassword, "secret");
  EXPECT_EQ(session.serverUserName, "s");
  EXPECT_EQ(session.serverPassword, "t");
}

TEST(DLEPreferencesTest, CopiedFieldsAndTheOnesNeverCopied) {
  DLESessionPreferences session;
  DLEPreferences preferences;
  preferences.isMarrowduneDownload = true;
  preferences.isTailFirstDownload = true;
  preferences.isUrlEncoded = true;
  preferences.marrowduneBlockSize = 4096;
  preferences.startAddress = 10;
  preferences.bytesToDownload = 20;
  preferences.singleStreamDownload = true;
  preferences.noRetryOnSpecificHttpErrors = true;
  preferences.maxRetryAfterSeconds = 90;
  preferences.addCompressionHeader = false;
  preferences.replaceExtraHeaders = true;
  session.setPreferences(preferences);
  EXPECT_TRUE(session.isMarrowduneDownload && session.isTailFirstDownload && session.isUrlEncoded);
  EXPECT_EQ(session.marrowduneBlockSize, 4096u);
  EXPECT_EQ(session.startAddress, 10u);
  EXPECT_EQ(session.bytesToDownload, 20u);
  EXPECT_TRUE(session.singleStreamDownload && session.noRetryOnSpecificHttpErrors);
  EXPECT_EQ(session.maxRetryAfterSeconds, 90u);
  // The engine always keeps the compression header, and the replace flag is not kept.
  EXPECT_TRUE(session.addCompressionHeader);
  EXPECT_FALSE(session.replaceExtraHeaders);
  // The in-force values belong to the session's preparation, not to the setter.
  EXPECT_FALSE(session.noRetryInForce);
  EXPECT_EQ(session.retryAfterLimit, 60u);

  EXPECT_TRUE(session.marrowduneInForce());
  session.switchOffMarrowdune();
  EXPECT_FALSE(session.marrowduneInForce());
}

TEST(DLEPreferencesTest, HeadersMergeOrReplaceAndRebuildTheHeaderObjectsInKeyOrder) {
  DLESessionPreferences session;
  DLEPreferences preferences;
  preferences.extraHeaders = {{"X-B", "1"}, {"X-A", "2"}};
  session.setPreferences(preferences);
  ASSERT_EQ(session.headerObjects.size(), 2u);
  EXPECT_EQ(session.headerObjects[0].headerName, "X-A");
  EXPECT_EQ(session.headerObjects[1].headerValue, "1");

  preferences.extraHeaders = {{"X-B", "3"}, {"X-C", "4"}};
  session.setPreferences(preferences);
  ASSERT_EQ(session.headerObjects.size(), 3u);
  EXPECT_EQ(session.extraHeaders.at("X-A"), "2");
  EXPECT_EQ(session.extraHeaders.at("X-B"), "3");

  // Merging nothing changes nothing, the header objects included.
  session.headerObjects.push_back({"Accept-Encoding", "gzip"});
  preferences.extraHeaders.clear();
  session.setPreferences(preferences);
  EXPECT_EQ(session.headerObjects.size(), 4u);

  // Replacing with an empty map empties both.
  preferences.replaceExtraHeaders = true;
  session.setPreferences(preferences);
  EXPECT_TRUE(session.extraHeaders.empty());
  EXPECT_TRUE(session.headerObjects.empty());
}

TEST(DLEInputReaderTest, SplitsTheUrlIntoHostPortPathAndNames) {
  struct Case {
    const char* url;
    const char* host;
    uint64_t port;
    const char* path;
    int32_t https;
  };
  // A scheme in capitals is still https (it used to be fetched over plain
  // http); IPv6 literals keep their brackets; user information is kept apart
  // from the host; a fragment is never part of the path.
  const Case cases[] = {
      {"https://h.example:81/a/b/pkg.zip", "h.example", 81, "a/b/pkg.zip", 1},
      {"https://h.example/a/b/pkg.zip", "h.example", 443, "a/b/pkg.zip", 1},
      {"HTTPS://h.example/a/b/pkg.zip", "h.example", 443, "a/b/pkg.zip", 1},
      {"http://127.0.0.1:8080/pkg.zip", "127.0.0.1", 8080, "pkg.zip", 0},
      {"h.example/pkg.zip", "h.example", 80, "pkg.zip", 0},
      {"http://[::1]/pkg.zip", "[::1]", 80, "pkg.zip", 0},
      {"http://[::1]:8080/d/pkg.zip#part", "[::1]", 8080, "d/pkg.zip", 0},
      {"http://user:pw@h.example/pkg.zip", "h.example", 80, "pkg.zip", 0},
  };
  for (const Case& c : cases) {
    DLESessionPreferences session;
    DLEInputStructure input;
    input.serverfullpath = c.url;
    input.targetFolder = "/tmp/d";
    ASSERT_TRUE(session.readInputStructure(input)) << c.url;
    EXPECT_EQ(session.serverHost, c.host) << c.url;
    EXPECT_EQ(session.serverPort, c.port) << c.url;
    EXPECT_EQ(session.serverPath, c.path) << c.url;
    EXPECT_EQ(session.isHttps, c.https) << c.url;
    EXPECT_EQ(session.partialFileName, "pkg.zip.kozdownload") << c.url;
    EXPECT_EQ(session.targetFileName, "pkg.zip") << c.url;
    EXPECT_EQ(session.targetFolderPath, "/tmp/d/") << c.url;
    EXPECT_EQ(session.serverfullpath, c.url);
    EXPECT_EQ(session.serverUserInfo,
              std::string(c.url).find('@') != std::string::npos ? "user:pw@" : "");
  }
  // A port that is no number makes no URL: the input is refused.
  DLESessionPreferences session;
  DLEInputStructure input;
  input.serverfullpath = "http://h.example:x/pkg.zip";
  EXPECT_FALSE(session.readInputStructure(input));
}

TEST(DLEInputReaderTest, TargetNameHeadCallPathAndDefaults) {
  DLESessionPreferences session;
  DLEInputStructure input;
  input.serverfullpath = "https://h/a/pkg.zip";
  input.serverfullpathForHeadCall = "https://h/b/size.zip";
  input.targetFileName = "local.zip";
  input.resumeDownload = false;
  input.adaptiveThreadControl = false;
  input.preferences.threadCount = 4;
  EngineLogRecorder log;
  ASSERT_TRUE(session.readInputStructure(input));
  EXPECT_EQ(session.partialFileName, "local.zip.kozdownload");
  EXPECT_EQ(session.targetFileName, "local.zip");
  EXPECT_EQ(session.headCallPath, "b/size.zip");
  EXPECT_EQ(session.serverfullpathForHeadCall, "https://h/b/size.zip");
  EXPECT_EQ(session.targetFolderPath, "");
  EXPECT_FALSE(session.resumeDownload);
  EXPECT_FALSE(session.adaptiveThreadControl);
  EXPECT_EQ(session.threadCount, 4u);
  EXPECT_EQ(session.referer, "Vandry");
  EXPECT_EQ(session.refererHeaderName, "Talvo.referer");
  EXPECT_TRUE(log.contains(nelvo::kLogInfo,
                           "INFO: serverfullpathForHeadCall is set in input structure of DLE"));

  input.referer = "Agent/1";
  input.refererHeaderName = "X-Ref";
  ASSERT_TRUE(session.readInputStructure(input));
  EXPECT_EQ(session.referer, "Agent/1");
  EXPECT_EQ(session.refererHeaderName, "X-Ref");
}

TEST(DLEInputReaderTest, RefusesAnInputWithoutUrlOrFileName) {
  EngineLogRecorder log;
  DLESessionPreferences session;
  DLEInputStructure input;
  EXPECT_FALSE(session.readInputStructure(input));
  EXPECT_TRUE(
      log.contains(nelvo::kLogError, "ERROR: serverfullpath is empty in input structure of DLE"));

  // A URL without a path names no file: refused unless the client names one.
  input.serverfullpath = "https://h.example";
  EXPECT_FALSE(session.readInputStructure(input));
  EXPECT_TRUE(log.contains(nelvo::kLogTrace,
                           "target file name is not specified and no file name is detected in "
                           "the url passed to YMR - https://h.example"));
  input.serverfullpath = "https://h.example/folder/";
  EXPECT_FALSE(session.readInputStructure(input));
  input.targetFileName = "named.bin";
  EXPECT_TRUE(session.readInputStructure(input));
  EXPECT_EQ(session.serverPath, "folder/");
}

class Recorder : public IDleIntercept {
 public:
  explicit Recorder(int32_t answer) : answer_(answer) {}
  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t size) override {
    calls.push_back({kind, record, size});
    return answer_;
  }
  struct Call {
    uint32_t kind;
    const void* record;
    int32_t size;
  };
  std::vector<Call> calls;

 private:
  int32_t answer_;
};

TEST(DLEInterceptListTest, CallsInOrderAndStopsAfterMinusFive) {
  DLEInterceptList list;
  Recorder first(kDleStopIntercepts), second(3), third(4);
  EXPECT_FALSE(list.add(VALIDATE_SEGMENT, nullptr));
  ASSERT_TRUE(list.add(VALIDATE_SEGMENT, &first));
  ASSERT_TRUE(list.add(VALIDATE_SEGMENT, &second));
  ASSERT_TRUE(list.add(SEGMENT_WRITTEN, &second));
  ASSERT_TRUE(list.add(SEGMENT_WRITTEN, &third));

  uint8_t bytes[4] = {1, 2, 3, 4};
  DLESegmentRecord segment{4, 9, bytes};
  EXPECT_EQ(list.notify(VALIDATE_SEGMENT, &segment, sizeof segment), kDleStopIntercepts);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].record, &segment);
  EXPECT_EQ(first.calls[0].size, static_cast<int32_t>(sizeof segment));
  EXPECT_TRUE(second.calls.empty());

  // The last answer is returned; an intercept of several kinds is called per kind.
  EXPECT_EQ(list.notify(SEGMENT_WRITTEN, &segment, sizeof segment), 4);
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(second.calls[0].kind, static_cast<uint32_t>(SEGMENT_WRITTEN));
  EXPECT_EQ(list.notify(DOWNLOAD_STATUS, nullptr, 0), 0);
}

TEST(DLERecordsTest, StatusRecordIsTheSixteenBytesOfTheSession) {
  EXPECT_EQ(sizeof(DLEStatusRecord), 16u);
  EXPECT_EQ(sizeof(DLEJobCountsRecord), 12u);
  EXPECT_EQ(sizeof(DLEThreadActivityRecord), 16u);
}

}  // namespace
}  // namespace dle
