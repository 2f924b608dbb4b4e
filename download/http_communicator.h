#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/dle_errors.h"
#include "download/dle_mutex.h"
#include "download/dle_records.h"
#include "platform/net/http_stream.h"
#include "platform/net/proxy_settings.h"

namespace dle {

// The download session's link to the machine's proxy settings: one snapshot,
// shared by every communicator of the session and replaced when the session
// resets it (before a resume), so later requests see the settings of then.
class DLEHttpSession {
 public:
  // Keeps the working preferences and reads the proxy settings. False (with
  // lastError() set to -10) without preferences.
  bool init(DLESessionPreferences* settings);
  // Reads the proxy settings again.
  void reset();
  void release();

  DLESessionPreferences* settings() const { return settings_; }
  // The settings as last read; nothing before init or after release.
  std::optional<platform::net::ProxySettings> proxySettings() const;
  const DLEErrorInfo& lastError() const { return lastError_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const platform::net::ProxySettings> proxy_;
  DLESessionPreferences* settings_ = nullptr;
  DLEErrorInfo lastError_;
};

// Results of a read step.
enum HttpReadResult : int {
  HTTP_READ_FAILED = 0,  // failed or cancelled; lastError() says why when it failed
  HTTP_MORE_DATA_AVAILABLE = 1,
  HTTP_READ_COMPLETE = 2,  // the body has ended and the stream is closed
  HTTP_NOT_INITIALISED = 3,
};

// The download engine's HTTP client: one per download job, and short-lived ones
// for the size request, the byte-range probe and the ETag check. Requests carry
// the engine's headers, the process's cookies and the session's proxy settings;
// a proxy's 407 is answered with the configured proxy account, and redirects
// are followed. Bodies arrive as the server sent them (no decoding). Used by one
// thread at a time; only cancel() may come from another thread.
//
// The proxy account "DOMAIN\user" gives NTLM the domain and the user and any
// other scheme the user alone; NTLM rounds are serialised by one process-wide
// lock, and a proxy that still answers 407 after two rounds is reported
// (class 11). TLS is always verified and 1.2 or later; a certificate that
// fails is the TLS domain's fatal class, never retried. A back-off report
// carries the answer's Retry-After, or turns fatal above the session's limit.
class HttpCommunicator {
 public:
  HttpCommunicator(DLEHttpSession* session = nullptr, DLESessionPreferences* settings = nullptr);
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  bool init(DLEHttpSession* session, DLESessionPreferences* settings);
  // The connections later requests reuse (a worker's, kept across the
  // segments it fetches); none: each request makes its own. Set between
  // requests only.
  void setConnectionPool(std::shared_ptr<platform::net::ConnectionPool> pool);

  // HEAD request for the download (or the size request's own path); the size
  // is the answer's Content-Length, 0 when it has none.
  bool getRemoteFileSize(uint64_t& size);
  // Whether the server honours byte ranges: its answer to a request for the
  // last two bytes must be 206 with a length of 2.
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead = false);
  // HEAD request for a path on the download's host; true when an answer with
  // header fields arrived, whatever its status (an error status is reported).
  bool createAndSendRequest(const std::string& path);
  // The named header of the last answer ("" when absent). Always true.
  bool getResponseHeader(const std::string& name, std::string& value);

  // Opens a GET for the bytes first..last (both included) of a file of
  // `total` bytes (0: not known), or for the whole body. True while a request
  // is open; a second call does nothing.
  //
  // A range's answer is taken only as it was asked: status 206 with the
  // Content-Range "bytes first-last/total" (and a Content-Length, if any, of
  // the range's length); anything else (a 200 with the whole file, another
  // range) fails the read as an unexpected answer (class 5). Its body must be
  // exactly the range: one that ends short is a dropped connection (class 8),
  // one byte more is an unexpected answer; a step never takes more than the
  // range has left.
  bool initHttpDownload(uint64_t first, uint64_t last, uint64_t total = 0);
  bool startFullRequest();

  // One read step: waits up to ten seconds (nominal) for bytes, then copies
  // everything available up to `capacity` into the buffer. With a `fillWait`
  // the step instead waits that long at most for the whole `capacity` and
  // takes what has arrived by then.
  int downloadRemainingData(char* buffer, uint64_t capacity, uint64_t& bytesRead,
                            platform::Timing::Nominal fillWait = {});

  DLEErrorReport lastError() const { return lastError_; }
  // Stops the communicator from any thread: a read step in progress ends
  // within a moment, the stream is closed. Always true.
  bool cancel();
  // From any thread: a read step in progress (or else the next one) returns
  // at once with what it has; the request stays open.
  void interruptRead();

  int32_t lastStatus() const { return lastStatus_; }

  // The URL of a request for `path` (serverPath when empty) as the engine
  // sends it: scheme, host, port unless it is the scheme's own, path; unless
  // the client marked it encoded, escapes are undone and only characters
  // allowed nowhere in a URL are escaped again.
  static std::string buildUrl(const DLESessionPreferences& settings, const std::string* path);

  // The mappings of failures to reports.
  void setError(int32_t errorClass, int64_t code, const std::string& message);
  void handleStreamError(int64_t domain, int64_t code);
  // True (and the report set) when the status is an error.
  bool handleHttpStatus(int32_t status);

 private:
  enum class Reopen { kNotNeeded, kReopened, kFailed };

  // Builds the request (engine headers, cookies, proxy settings) and opens a
  // stream for it; a stream that failed to open stays, its error reported.
  void createAndOpen(const std::string& method, const std::string& url,
                     const std::vector<HTTPHeader>& headers);
  bool openStream();
  void closeStream();
  // Waits for the first bytes or the end of the answer, as long as an answer
  // takes at most.
  platform::net::HttpStream::ReadResult blockingRead(char* buffer, size_t capacity);
  bool headRequest(const std::string& url, bool authMustSucceed);
  bool checkAuthFailAndRetry(char* buffer, size_t capacity, uint64_t& bytesRead);
  bool proxyAuthenticationNeeded(bool& ntlm);
  Reopen applyCredentialsAndReopen();
  bool parseHeadersAndSaveCookies();
  // The answer to a range request is the range asked; false with the report set.
  bool checkRangeAnswer();
  // The range's bytes have all arrived: waits for the answer's end (a step's
  // result); a byte more fails the read.
  int finishRange();
  uint64_t rangeLength() const { return rangeLast_ - rangeFirst_ + 1; }
  void mapStreamFailure();
  std::vector<HTTPHeader> settingsHeaders() const;

  DLEMutex lock_;
  DLEHttpSession* session_ = nullptr;
  std::atomic<bool> initialised_{false};
  DLESessionPreferences* settings_ = nullptr;
  std::atomic<bool> requestOpen_{false};
  DLEErrorReport lastError_;
  platform::net::HeaderList responseHeaders_;
  bool haveResponse_ = false;
  platform::net::Request request_;
  int32_t lastStatus_ = 0;
  bool responseParsed_ = false;  // the current stream's answer was taken and was no error
  // The range of the open request, when it asked one, and how much of it arrived.
  bool rangeAsked_ = false;
  uint64_t rangeFirst_ = 0;
  uint64_t rangeLast_ = 0;
  uint64_t rangeTotal_ = 0;
  uint64_t rangeReceived_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> inRead_{false};
  bool lastReadEnded_ = false;

  // Guards the stream pointer against cancel() from another thread.
  std::mutex streamMutex_;
  std::unique_ptr<platform::net::HttpStream> stream_;
  std::shared_ptr<platform::net::ConnectionPool> pool_;
};

}  // namespace dle
