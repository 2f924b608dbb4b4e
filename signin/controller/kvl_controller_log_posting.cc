// The controller's recurring log upload: which of the library's log files a
// pass takes, in which order, and how a pass posts, deletes and keeps them.

#include <algorithm>
#include <limits>

#include "platform/timing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/library_files.h"
#include "signin/foundation/log_control.h"
#include "signin/foundation/log_upload_files.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/talvo_endpoint_config.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/http_request.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::Logger;
using kvl::internal::WithLogger;
namespace in = kvl::internal;

constexpr char kComponent[] = "KvlController";
// Bytes turns this into 20000 * 1024 = 20480000 bytes. A file of exactly that size is still
// posted; one byte more and it is deleted unread.
constexpr uint64_t kLargestFileKb = 20000;
constexpr size_t kMostFilesKept = 50;
// Delay before the first size check when uploadOnSessionStart_ is set; the next constant applies
// when it is not. Later checks follow sizeCheckPeriodMs_ instead.
constexpr int64_t kFirstCheckMs = 5000;
constexpr int64_t kLaterFirstCheckMs = 300000;
constexpr int32_t kPostTimeoutSeconds = 60;
constexpr uint64_t kDefaultUploadIntervalMs = 86400000;
// A year: a longer period never comes within a session, and the clock's
// arithmetic stays in range.
constexpr uint64_t kLongestPeriodMs = 31536000000;

// Saturates instead of wrapping: 18014398509481984 KB times 1024 would wrap to 0, and a threshold
// of 0 is met by any total, so a huge setting would post at every pass.
uint64_t Bytes(uint64_t kilobytes) {
  return kilobytes > std::numeric_limits<uint64_t>::max() / 1024
             ? std::numeric_limits<uint64_t>::max()
             : kilobytes * 1024;
}

// An interval of 0 would post without pause: it means the default.
platform::Timing::Nominal UploadPeriod(uint64_t intervalMs) {
  if (intervalMs == 0)
    intervalMs = kDefaultUploadIntervalMs;
  // The cap comes before the cast because the interval is unsigned and may come from the control
  // file: a value beyond the signed range would turn into a negative period. An interval of 0 has
  // become 86400000 ms, one day, by now.
  return platform::Timing::Nominal(static_cast<int64_t>(std::min(intervalMs, kLongestPeriodMs)));
}

// Any other code, 202 included, leaves the file in place for a later pass; 413 has its own branch
// in PostLogFiles.
bool Accepted(int16_t code) {
  return code == 200 || code == 201 || code == 204;
}

}  // namespace

// Works as the strict ordering std::sort needs: equal texts give false both ways, so two files
// with the same stamp in different folders tie and may come out in either order.
bool KvlController::LogFileOrder(const std::string& first, const std::string& second) {
  const size_t firstBlank = first.find(' ');
  const size_t secondBlank = second.find(' ');
  if (firstBlank == std::string::npos || secondBlank == std::string::npos)
    return first < second;
  // The library names a rolled log after its file, a blank and its time: the
  // text from the blank orders the files by age, whichever marker they carry.
  return first.compare(firstBlank, std::string::npos, second, secondBlank, std::string::npos) < 0;
}

// Returns full paths, oldest first. PostLogFiles relies on that order, both to post and to choose
// which files to drop. Without an app config the list is empty and the pass ends as a success.
std::vector<std::string> KvlController::ListLogFiles() {
  std::vector<std::string> files;
  const auto config = kvl::internal::KvlLibContext::GetInstance()->GetAppConfig();
  if (!config)
    return files;
  // The closing blank ends the version, so application version 1.0 does not take the files of
  // 1.01. It also ensures that each listed path has the blank LogFileOrder looks for.
  const std::string suffix = config->GetAppId() + config->GetAppVersion() + " ";
  const std::string markers[] = {"KVLClient_" + suffix, "KVLClientWF_" + suffix};
  using Folder = int32_t (*)(std::string&);
  // A folder that cannot be determined is skipped, and the other one is still searched.
  for (const Folder folderOf :
       {&kvl::internal::OSUtils::GetLogFolder, &kvl::internal::OSUtils::GetUserLogsFolder}) {
    std::string folder;
    if (folderOf(folder) != 0 || folder.empty())
      continue;
    // Regular files only: a link carrying a marker name is never followed.
    std::vector<std::string> names;
    kvl::internal::ListFilesInFolder(folder, names);
    for (const std::string& name : names)
      if (name.find(markers[0]) != std::string::npos ||
          name.find(markers[1]) != std::string::npos) {
        std::string path = folder;
        if (kvl::internal::AppendPathComponent(path, name))
          files.push_back(path);
      }
  }
  // Sorted after both folders are merged, so age counts across them and not folder by folder.
  std::sort(files.begin(), files.end(), LogFileOrder);
  return files;
}

// Loops until shutdown with two independent timers. The interval timer posts once the logs reach
// the minimum size, the size check once they reach the maximum. With 100 and 1000 KB set, 600 KB
// of logs pass the size check untouched and go at the next interval. The control file is read
// once, before the loop.
void KvlController::RecurringLogPosting() {
  if (GetStateWord() != kShutDown) {
    const auto config = in::KvlLibContext::GetInstance()->GetAppConfig();
    std::string path;
    std::string text;
    Json::Value root;
    // A missing or unreadable control file, or one that is no JSON, leaves
    // the defaults without a word.
    if (config && !config->GetAppId().empty() && in::GetLogControlPath(config->GetAppId(), path) &&
        in::ReadLibraryFile(path, text) && in::ParseJsonText(text, root)) {
      in::LogControl record;
      // All four settings are stored or none: a record that fails halfway leaves the earlier
      // values in force.
      if (record.Deserialize(root)) {
        minimumUploadSizeKb_.store(record.GetMinFileUploadSize());
        maximumUploadSizeKb_.store(record.GetMaxFileUploadSize());
        uploadIntervalMs_.store(record.GetUploadInterval());
        uploadOnSessionStart_.store(record.GetUploadOnSessionStart());
      } else {
        WithLogger(kComponent,
                   [](Logger& log) { log.Info("%s: Invalid Json", "RecurringLogPosting"); });
      }
    }
  }
  // Held through the posting passes as well and released just while waiting. Whoever takes this
  // lock therefore waits for the current pass to end, which is why PostLogFiles looks at the state
  // word between files.
  std::unique_lock lock(logPostingLock_);
  nextSizeCheck_ = platform::Timing::Deadline(
      platform::Timing::Nominal(uploadOnSessionStart_.load() ? kFirstCheckMs : kLaterFirstCheckMs));
  nextIntervalUpload_ = platform::Timing::Deadline(UploadPeriod(uploadIntervalMs_.load()));
  while (GetStateWord() != kShutDown) {
    if (Clock::now() >= nextIntervalUpload_) {
      // Moved on before posting, so a failed pass waits a full period instead of being repeated at
      // once, and the period counts from the start of the pass.
      nextIntervalUpload_ = platform::Timing::Deadline(UploadPeriod(uploadIntervalMs_.load()));
      if (!PostLogFile(minimumUploadSizeKb_.load(), kLargestFileKb, kMostFilesKept))
        WithLogger(kComponent, [](Logger& log) {
          log.Info("%s: posting at upload interval failed", "RecurringLogPosting");
        });
    }
    // The state word is read again because the interval pass above may have run long enough for a
    // shutdown to begin. When both timers are due, this pass lists the files afresh and sees what
    // the first one left.
    if (GetStateWord() != kShutDown && Clock::now() >= nextSizeCheck_) {
      nextSizeCheck_ =
          platform::Timing::Deadline(platform::Timing::Nominal(sizeCheckPeriodMs_.load()));
      if (!PostLogFile(maximumUploadSizeKb_.load(), kLargestFileKb, kMostFilesKept))
        WithLogger(kComponent,
                   [](Logger& log) { log.Info("%s: posting failed", "RecurringLogPosting"); });
    }
    // The destructor sets the state word before it takes this lock to wake
    // the task, so the wake-up cannot fall before the wait.
    logPostingCondition_.wait_until(lock, std::min(nextSizeCheck_, nextIntervalUpload_),
                                    [] { return GetStateWord() == kShutDown; });
  }
}

bool KvlController::PostLogFile(uint64_t thresholdKb, uint64_t largestFileKb, size_t mostKept) {
  return PostLogFiles(ListLogFiles(), thresholdKb, largestFileKb, mostKept);
}

// Measures the files, posts them if their total reaches the threshold, then trims what is left to
// mostKept. A non-zero entry in sizes marks a file still in play, and each step clears the entries
// it has dealt with. False means a shutdown cut the pass short; a missing token or a refused
// upload still returns true.
bool KvlController::PostLogFiles(const std::vector<std::string>& files, uint64_t thresholdKb,
                                 uint64_t largestFileKb, size_t mostKept) {
  const auto stopping = [] { return GetStateWord() == kShutDown; };
  if (files.empty() || stopping())
    return true;
  const uint64_t largest = Bytes(largestFileKb);
  // Sizes in bytes; 0 for a file that is neither posted nor kept.
  std::vector<uint64_t> sizes(files.size(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (stopping())
      return false;
    int64_t size = 0;
    // A file that cannot be measured keeps size 0: it stays on disk but is not posted, counted or
    // trimmed.
    if (!in::GetLogFileSize(files[i], size)) {
      WithLogger(kComponent, [](Logger& log) {
        log.Error(nullptr, "%s: File Size Calculation Failed", "PostLogFile");
      });
      continue;
    }
    // Comes before the threshold test, so an oversized file goes even in a pass that posts
    // nothing, and its size does not help to reach the threshold.
    if (static_cast<uint64_t>(size) > largest) {
      WithLogger(kComponent, [](Logger& log) {
        log.Error(nullptr, "%s: Log file too large to attempt upload, discarding it",
                  "PostLogFile");
      });
      in::RemoveLogFile(files[i]);
      continue;
    }
    sizes[i] = static_cast<uint64_t>(size);
    total += sizes[i];
  }

  // With a threshold of 1000 KB, or 1024000 bytes, three files of 200 KB total 614400 and nothing
  // is posted; the trimming further down still runs.
  if (total >= Bytes(thresholdKb)) {
    std::string token;
    const KvlStatusCode cached = facade_->QisCachedAccessToken(token);
    if (cached != KvlStatusCode::Success) {
      // An empty token is what stops the posting loop, so nothing the failed call may have left
      // here can be sent.
      token.clear();
      WithLogger(kComponent, [cached](Logger& log) {
        log.Error(nullptr, "%s: No Cached Access Token found with Status %lu", "PostLogFile",
                  static_cast<unsigned long>(cached));
      });
      // Forces a refresh without throttling, at most once per pass; the token obtained serves all
      // the files.
      const auto fetched = facade_->QisAccessToken(true, false);
      if (fetched.GetStatus() == KvlStatusCode::Success && fetched.GetResult() &&
          !fetched.GetResult()->tokenResponse.empty()) {
        token = ExtractAccessToken(fetched.GetResult()->tokenResponse);
      } else {
        WithLogger(kComponent, [&fetched](Logger& log) {
          log.Error(nullptr, "%s: No Access Token found with Status %lu", "PostLogFile",
                    static_cast<unsigned long>(fetched.GetStatus()));
        });
      }
    }
    for (size_t i = 0; !token.empty() && i < files.size(); ++i) {
      if (stopping())
        return false;
      if (sizes[i] == 0)
        continue;
      std::string content;
      // Read no further than a file may be: one that changed since it was
      // measured into something else is left alone.
      if (!in::ReadLogFile(files[i],
                           static_cast<int64_t>(
                               std::min<uint64_t>(largest, std::numeric_limits<int64_t>::max())),
                           content)) {
        // Takes the file out of the count, so the trimming does not delete what could not be read.
        sizes[i] = 0;
        continue;
      }
      in::HttpRestResponseData response;
      // The returned status is not used: the response code decides. The response is new for each
      // file, so an earlier file's answer cannot be taken for this one's.
      PostLogContent(content, token, response);
      if (Accepted(response.responseCode)) {
        in::RemoveLogFile(files[i]);
        sizes[i] = 0;
      } else if (response.responseCode == 413) {
        WithLogger(kComponent, [](Logger& log) {
          log.Error(nullptr, "%s: Upload got request-too-large error, discarding log file",
                    "PostLogFile");
        });
        // The same content would be refused again at the next pass, so the file is not kept for a
        // retry.
        in::RemoveLogFile(files[i]);
        sizes[i] = 0;
      } else {
        // No answer at all logs as status 0.
        const auto code = static_cast<unsigned long>(std::max<int16_t>(response.responseCode, 0));
        // The size stays non-zero, so the file counts as kept and is tried again at a later pass.
        // The loop goes on to the next file.
        WithLogger(kComponent, [code](Logger& log) {
          log.Error(nullptr, "%s: Failed to post logs with status %lu", "PostLogFile", code);
        });
      }
    }
  }

  const size_t kept =
      static_cast<size_t>(std::count_if(sizes.begin(), sizes.end(), [](uint64_t s) { return s; }));
  if (kept <= mostKept)
    return true;
  // With 60 files left and 50 allowed, the excess is 10 and the loop below removes the ten oldest,
  // since the list starts with the oldest.
  size_t excess = kept - mostKept;
  WithLogger(kComponent, [excess](Logger& log) {
    log.Info("%s: Too many log files for later retry, discarding %lu files", "PostLogFile",
             static_cast<unsigned long>(excess));
  });
  for (size_t i = 0; excess > 0 && i < files.size(); ++i) {
    if (stopping())
      return false;
    if (sizes[i] == 0)
      continue;
    in::RemoveLogFile(files[i]);
    sizes[i] = 0;
    --excess;
  }
  return true;
}

int32_t KvlController::PostLogContent(const std::string& body, const std::string& accessToken,
                                      in::HttpRestResponseData& response) {
  const auto context = in::KvlLibContext::GetInstance();
  const auto config = context->GetAppConfig();
  const auto endpoints = context->CreateEndpointConfig();
  // Missing endpoints give an empty host as well, so the path is read from endpoints just when
  // they exist.
  const std::string host = endpoints ? endpoints->GetLogUploadHost() : std::string();
  // No host, no address: nothing is sent and the files stay.
  const std::string url =
      host.empty() ? std::string() : in::ConcatStrings(host, endpoints->GetLogUploadPath());
  const in::StringPairList headers = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Api-Key", config ? config->GetClientId() : std::string()},
      {"Authorization", "Bearer " + accessToken},
  };
  std::unique_ptr<in::HttpRequest> request =
      url.empty() ? nullptr : in::HttpRestConnectorForPost(url, headers, {}, body);
  // Reached without an address or when no request could be built. The response is untouched, and
  // PostLogFiles then keeps the file.
  if (!request)
    return in::kHttpRequestNotSet;
  // Proxy credentials are optional: without storage or stored credentials the request goes out
  // without them.
  if (in::StorageManagerPtr storage = context->CreateStorageManager()) {
    std::string user;
    std::string password;
    if (storage->GetProxyCredentials(user, password) == 0)
      request->SetProxyCredentials(user, password);
  }
  int32_t timeout = kPostTimeoutSeconds;
  return in::HttpRequest::SendHttpRequestSync(request.get(), response, timeout, 0);
}

}  // namespace talvo::kvlcontroller
