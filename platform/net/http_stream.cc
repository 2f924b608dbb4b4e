#include "platform/net/http_stream.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/net/cookie_store.h"
#include "platform/net/curl_global.h"
#include "platform/net/tls_settings.h"
#include "platform/net/trust_store.h"
#include "platform/net/url.h"
#include "platform/text.h"

namespace platform::net {

namespace {

constexpr long kMaxRedirects = 16;
// The longest single poll, so a cancel is seen even if a wake-up were lost.
constexpr int kPollSliceMs = 200;
// The most a full read lets gather in the socket before its thread wakes.
constexpr size_t kMaxLowWaterBytes = 1 << 20;

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoringAsciiCase(h.first, name); });
}

long AuthMask(AuthScheme scheme) {
  switch (scheme) {
    case AuthScheme::kBasic:
      return CURLAUTH_BASIC;
    case AuthScheme::kDigest:
      return CURLAUTH_DIGEST;
    case AuthScheme::kNtlm:
      return CURLAUTH_NTLM;
    case AuthScheme::kAny:
      break;
  }
  return CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM;
}

// Gives the connection the process's trust store (the system's authorities and the configured
// extra one), which libcurl would otherwise read anew for every connection. libcurl calls this
// for the connection to an HTTPS proxy too, after its own (here empty) set-up of the context's
// store.
CURLcode UseTrustStore(CURL*, void* sslContext, void* extraCaFile) {
  return InstallTrustStore(sslContext, *static_cast<const std::string*>(extraCaFile))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// The method, and a body only when there is one to send.
void SetMethod(CURL* easy, const Request& request, bool withBody) {
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The caller's headers, and none of libcurl's own defaults the caller did not ask for; `list`
// keeps them for the transfer. False when the list could not be made.
bool SetHeaders(CURL* easy, curl_slist*& list, const Request& request, bool withBody) {
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown)
      list = grown;
    return grown != nullptr;
  };
  bool made = true;
  // libcurl reads "Name:" as "drop the header" and "Name;" as "send it with no value".
  const char* emptyForm = request.sendEmptyHeaders ? ";" : ":";
  for (const auto& [name, value] : request.headers)
    made &= add(value.empty() ? name + emptyForm : name + ": " + value);
  if (!HasHeader(request.headers, "Accept"))
    made &= add("Accept:");
  if (!HasHeader(request.headers, "Expect"))
    made &= add("Expect:");
  if (withBody && !HasHeader(request.headers, "Content-Type"))
    made &= add("Content-Type:");
  if (made)
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return made;
}

// Redirects, the body's encoding and cookies, as the request asks.
void SetExchangeOptions(CURL* easy, const Request& request, bool httpsUrl) {
  if (request.followRedirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // From https only to https: one redirect must not hand the exchange to the network.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, httpsUrl ? "https" : "http,https");
  }
  if (request.decodeBody)
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  else
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (request.useCookies) {
    curl_easy_setopt(easy, CURLOPT_SHARE, CookieStore::ShareHandle());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
}

// The proxy is chosen by the caller (no_proxy included), so libcurl must not consult the
// environment again; the proxy's account only when there is one to offer.
void SetProxyAndAccounts(CURL* easy, const Request& request, const std::string& proxy,
                         bool withProxyAccount) {
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (withProxyAccount) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxyCredentials->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxyCredentials->password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, AuthMask(request.proxyCredentials->scheme));
  }
  if (request.serverCredentials) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.serverCredentials->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.serverCredentials->password.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, AuthMask(request.serverCredentials->scheme));
  }
}

// Peers are always verified, to the server and to an HTTPS proxy. `extraCaFile` lives as long
// as the transfer: the TLS set-up reads it.
void SetTls(CURL* easy, const Request& request, std::string& extraCaFile) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (request.tls12OrLater) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  // The trust store comes from UseTrustStore, and libcurl reads no authorities of its own
  // (should its TLS library take no such callback, it keeps its own and nothing is added).
  extraCaFile = TlsSettings::ExtraCaFile();
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extraCaFile);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
}

}  // namespace

ConnectionPool::ConnectionPool() {
  EnsureCurlGlobal();
  CURLM* multi = curl_multi_init();
  // One exchange at a time: the connection it used and, when a proxy's tunnel or a redirect
  // led elsewhere, the other one.
  if (multi)
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  multi_ = multi;
}

ConnectionPool::~ConnectionPool() {
  if (multi_)
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

struct HttpStream::Handles {
  CURLM* multi = nullptr;
  bool ownsMulti = true;  // false: the pool's, which keeps its connections for the next stream
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string extraCaFile;  // read by the TLS set-up during the transfer
  char errorText[CURL_ERROR_SIZE] = {};

  ~Handles() {
    // Removing a transfer that has not ended closes its connection; one that ended cleanly
    // stays in the multi handle's cache.
    if (multi && easy)
      curl_multi_remove_handle(multi, easy);
    if (easy)
      curl_easy_cleanup(easy);
    if (multi && ownsMulti)
      curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

HttpStream::HttpStream() = default;

HttpStream::HttpStream(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

HttpStream::~HttpStream() {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  handles_.reset();
}

std::optional<std::string> HttpStream::header(const std::string& name) const {
  for (const auto& [key, value] : head_.fields)
    if (EqualsIgnoringAsciiCase(key, name))
      return value;
  return std::nullopt;
}

bool HttpStream::Open(const Request& request) {
  EnsureCurlGlobal();
  auto handles = std::make_unique<Handles>();
  {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    handles_.reset();
  }
  state_ = State::kOpening;
  requestReady_ = transferDone_ = failed_ = bodyStarted_ = headersComplete_ = tunnelUp_ = false;
  head_ = AnswerHead();
  error_ = {};
  pending_.clear();
  pendingOffset_ = 0;
  paused_ = false;
  sink_ = nullptr;
  sinkCapacity_ = sinkUsed_ = 0;
  if (cancelRequested_) {
    state_ = State::kCancelled;
    error_ = ClassifyFailure({.curlCode = CURLE_ABORTED_BY_CALLBACK});
    return false;
  }

  auto fail = [&](CURLcode code) {
    state_ = State::kFailed;
    error_ = ClassifyFailure({.curlCode = code});
    return false;
  };
  if (pool_ && pool_->multi_) {
    handles->multi = static_cast<CURLM*>(pool_->multi_);
    handles->ownsMulti = false;
  } else {
    handles->multi = curl_multi_init();
  }
  handles->easy = curl_easy_init();
  if (!handles->multi || !handles->easy)
    return fail(CURLE_OUT_OF_MEMORY);
  CURL* easy = handles->easy;
  const std::optional<Url> url = Url::Parse(request.url);
  httpsUrl_ = url && url->scheme == "https";
  ProxySettings proxySettings = request.proxy ? *request.proxy : ProxySettings::Read();
  std::string proxy = proxySettings.ProxyFor(request.url);
  viaProxy_ = !proxy.empty();
  followRedirects_ = request.followRedirects;
  maxBodyBytes_ = request.maxBodyBytes;
  bodyBytes_ = 0;
  decodeBody_ = request.decodeBody;
  bodyTooLarge_ = false;
  // An empty account is no account: offered to a proxy it is only refused, and
  // some proxies refuse a tunnel's account with 401, which reads as a failed
  // tunnel instead of the proxy's request for credentials (407) that it is.
  hasProxyCredentials_ = request.proxyCredentials && !(request.proxyCredentials->user.empty() &&
                                                       request.proxyCredentials->password.empty());
  hasServerCredentials_ = request.serverCredentials.has_value();

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handles->errorText);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpStream::OnRequestReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  if (request.receiveBufferBytes > 0)
    curl_easy_setopt(
        easy, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::min<size_t>(request.receiveBufferBytes, CURL_MAX_READ_SIZE)));

  const bool withBody = request.sendBody || !request.body.empty();
  SetMethod(easy, request, withBody);
  if (!SetHeaders(easy, handles->headers, request, withBody))
    return fail(CURLE_OUT_OF_MEMORY);
  SetExchangeOptions(easy, request, httpsUrl_);
  SetProxyAndAccounts(easy, request, proxy, hasProxyCredentials_);
  SetTls(easy, request, handles->extraCaFile);

  if (curl_multi_add_handle(handles->multi, easy) != CURLM_OK)
    return fail(CURLE_FAILED_INIT);
  std::lock_guard<std::mutex> lock(handlesMutex_);
  handles_ = std::move(handles);
  return true;
}

void HttpStream::Cancel() {
  cancelRequested_ = true;
  std::lock_guard<std::mutex> lock(handlesMutex_);
  if (handles_)
    curl_multi_wakeup(handles_->multi);
}

void HttpStream::Interrupt() {
  interruptRequested_ = true;
  std::lock_guard<std::mutex> lock(handlesMutex_);
  if (handles_)
    curl_multi_wakeup(handles_->multi);
}

bool HttpStream::CheckCancelled() {
  if (!cancelRequested_)
    return false;
  if (state_ != State::kCancelled) {
    state_ = State::kCancelled;
    error_ = ClassifyFailure({.curlCode = CURLE_ABORTED_BY_CALLBACK});
  }
  return true;
}

size_t HttpStream::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* stream = static_cast<HttpStream*>(self);
  size_t length = size * count;
  if (ReadHeadLine(std::string_view(data, length), stream->head_) == HeadLine::kEnd)
    stream->EndOfHeaderBlock();
  return length;
}

void HttpStream::EndOfHeaderBlock() {
  long s = head_.status;
  if (s >= 100 && s < 200)
    return;
  if (viaProxy_ && httpsUrl_ && !tunnelUp_) {
    if (s >= 200 && s < 300) {  // the proxy's answer to CONNECT; the server's follows
      tunnelUp_ = true;
      return;
    }
  }
  // Answers that libcurl answers itself with another request are not the answer yet.
  bool more = (s >= 300 && s < 400 && followRedirects_) || (s == 401 && hasServerCredentials_) ||
              (s == 407 && hasProxyCredentials_);
  if (!more)
    headersComplete_ = true;
}

int HttpStream::OnRequestReady(void* self, char*, char*, int, int) {
  static_cast<HttpStream*>(self)->requestReady_ = true;
  return CURL_PREREQFUNC_OK;
}

size_t HttpStream::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* stream = static_cast<HttpStream*>(self);
  size_t length = size * count;
  stream->bodyStarted_ = true;
  if (length == 0)
    return 0;
  if (stream->maxBodyBytes_ != 0 && stream->bodyBytes_ + length > stream->maxBodyBytes_) {
    stream->bodyTooLarge_ = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  size_t room = stream->sinkCapacity_ - stream->sinkUsed_;
  if (room == 0 || !stream->pending_.empty()) {
    stream->paused_ = true;  // libcurl keeps this chunk until the next read
    return CURL_WRITEFUNC_PAUSE;
  }
  stream->bodyBytes_ += length;
  size_t taken = std::min(room, length);
  std::memcpy(stream->sink_ + stream->sinkUsed_, data, taken);
  stream->sinkUsed_ += taken;
  if (taken < length) {
    stream->pending_.assign(data + taken, length - taken);
    stream->pendingOffset_ = 0;
  }
  // A full sink does not pause the transfer here: libcurl's next chunk is refused above and
  // kept until the caller asks for more, and an answer that ends exactly at the sink's end is
  // then seen to end in this same read instead of one read later.
  return length;
}

void HttpStream::Perform() {
  int running = 0;
  curl_multi_perform(handles_->multi, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(handles_->multi, &queued)) {
    if (message->msg == CURLMSG_DONE)
      Finish(message->data.result);
  }
}

void HttpStream::Finish(int curlCode) {
  transferDone_ = true;
  if (bodyTooLarge_) {
    FailForSize();
    return;
  }
  CURL* easy = handles_->easy;
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (curlCode == CURLE_OK) {
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      head_.status = code;
    headersComplete_ = true;
    return;
  }
  if (connectCode == 407) {
    // The proxy wants credentials before it opens a tunnel: that is its answer.
    head_.status = 407;
    headersComplete_ = true;
    return;
  }
  FailureFacts facts;
  facts.curlCode = curlCode;
  facts.connectCode = connectCode;
  facts.viaProxy = viaProxy_;
  facts.httpsUrl = httpsUrl_;
  facts.insecureRedirect = curlCode == CURLE_UNSUPPORTED_PROTOCOL && httpsUrl_ &&
                           followRedirects_ && head_.status >= 300 && head_.status < 400;
  long verify = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK)
    facts.verifyResult = verify;
  if (facts.verifyResult == X509_V_OK && viaProxy_ &&
      curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verify) == CURLE_OK)
    facts.verifyResult = verify;
  long osErrno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK)
    facts.osErrno = static_cast<int>(osErrno);
  error_ = ClassifyFailure(facts);
  if (handles_->errorText[0] != '\0' && !facts.insecureRedirect)
    error_.text = handles_->errorText;
  failed_ = true;
}

void HttpStream::FailForSize() {
  // libcurl does not always end the transfer when a write is refused (a chunk held by a pause
  // and handed over on resuming is one case): the exchange ends here, failed, either way.
  transferDone_ = true;
  if (failed_)
    return;
  FailureFacts facts;
  facts.curlCode = CURLE_WRITE_ERROR;
  facts.httpsUrl = httpsUrl_;
  facts.bodyTooLarge = true;
  error_ = ClassifyFailure(facts);
  failed_ = true;
}

bool HttpStream::MoreReadyNow() {
  int ready = 0;
  curl_multi_poll(handles_->multi, nullptr, 0, 0, &ready);
  return ready > 0;
}

template <class Done, class Busy>
void HttpStream::Drive(std::chrono::steady_clock::time_point deadline, Done done, Busy busy) {
  for (;;) {
    if (CheckCancelled())
      return;
    Perform();
    if (transferDone_ || bodyTooLarge_ || done())
      return;
    if (interruptRequested_.exchange(false))
      return;
    if (busy())
      continue;  // the socket has more right now: no waiting, so no deadline either
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    int slice = static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMs));
    WaitForSockets(std::max(slice, 1));
  }
}

size_t HttpStream::LowWaterMark() const {
  // Only the final answer's body, of a known length, as sent: then the socket is sure to
  // receive at least that many more bytes (TLS and framing only add to them), and the wait
  // cannot outlast the answer's end.
  if (!fullRead_ || !sink_ || !headersComplete_ || decodeBody_ || transferDone_)
    return 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(handles_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0 || bodyBytes_ >= static_cast<size_t>(length))
    return 0;
  const size_t left = static_cast<size_t>(length) - bodyBytes_;
  return std::min({sinkCapacity_ - sinkUsed_, left, kMaxLowWaterBytes});
}

void HttpStream::WaitForSockets(int ms) {
  const size_t mark = LowWaterMark();
  int socket = -1;
  if (mark > 1) {
    // The socket the transfer reads from (sockets beyond the set's size are left out: their
    // reader wakes at every arrival).
    fd_set reading, writing, errors;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&errors);
    int highest = -1;
    curl_multi_fdset(handles_->multi, &reading, &writing, &errors, &highest);
    for (int fd = 0; fd <= highest; ++fd) {
      if (!FD_ISSET(fd, &reading))
        continue;
      socket = socket < 0 ? fd : -2;  // more than one: no mark
    }
  }
  if (socket >= 0) {
    // A mark above a quarter of the socket's buffer would make the kernel grow the buffer and
    // clamp the window to the mark; below it, the window stays the kernel's own.
    int buffer = 0;
    socklen_t size = sizeof buffer;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer, &size) == 0 && buffer >= 8) {
      int low = static_cast<int>(std::min<size_t>(mark, static_cast<size_t>(buffer) / 4));
      if (low > 1 && setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low) == 0) {
        curl_multi_poll(handles_->multi, nullptr, 0, ms, nullptr);
        // Restored before the library reads again: the connection may go back to its pool
        // with the transfer's end, and the next answer's header must wake its reader.
        const int one = 1;
        setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        return;
      }
    }
  }
  curl_multi_poll(handles_->multi, nullptr, 0, ms, nullptr);
}

HttpStream::State HttpStream::UpdateState() {
  if (state_ == State::kIdle || state_ == State::kCancelled)
    return state_;
  if (bodyTooLarge_)
    FailForSize();
  if (state_ == State::kFailed && !handles_)
    return state_;  // never opened
  bool drained = pending_.size() == pendingOffset_;
  if (transferDone_ && drained)
    state_ = failed_ ? State::kFailed : State::kEnded;
  else if (headersComplete_ || bodyStarted_)
    state_ = State::kOpen;
  else
    state_ = State::kOpening;
  return state_;
}

HttpStream::State HttpStream::WaitForResponse(Timing::Nominal wait) {
  return WaitForResponseUntil(Timing::Deadline(wait));
}

HttpStream::State HttpStream::WaitForResponseUntil(std::chrono::steady_clock::time_point deadline) {
  if (!handles_ || state_ == State::kCancelled)
    return state_;
  if (state_ == State::kOpening)
    Drive(
        deadline, [this] { return headersComplete_ || bodyStarted_; }, [] { return false; });
  if (state_ == State::kCancelled)
    return state_;
  return UpdateState();
}

HttpStream::State HttpStream::Send(Timing::Nominal wait) {
  if (!handles_ || state_ == State::kCancelled)
    return state_;
  if (state_ == State::kOpening && !requestReady_)
    Drive(
        Timing::Deadline(wait),
        [this] { return requestReady_ || headersComplete_ || bodyStarted_; }, [] { return false; });
  if (state_ == State::kCancelled)
    return state_;
  return UpdateState();
}

size_t HttpStream::TakePending(char* buffer, size_t capacity) {
  size_t available = pending_.size() - pendingOffset_;
  size_t taken = std::min(available, capacity);
  std::memcpy(buffer, pending_.data() + pendingOffset_, taken);
  pendingOffset_ += taken;
  if (pendingOffset_ == pending_.size()) {
    pending_.clear();
    pendingOffset_ = 0;
  }
  return taken;
}

HttpStream::ReadResult HttpStream::Read(char* buffer, size_t capacity, Timing::Nominal wait) {
  return ReadUntil(buffer, capacity, Timing::Deadline(wait));
}

HttpStream::ReadResult HttpStream::ReadUntil(char* buffer, size_t capacity,
                                             std::chrono::steady_clock::time_point deadline) {
  return ReadInto(buffer, capacity, deadline, false);
}

HttpStream::ReadResult HttpStream::ReadFull(char* buffer, size_t capacity, Timing::Nominal wait) {
  return ReadInto(buffer, capacity, Timing::Deadline(wait), true);
}

HttpStream::ReadResult HttpStream::ReadInto(char* buffer, size_t capacity,
                                            std::chrono::steady_clock::time_point deadline,
                                            bool full) {
  ReadResult result;
  if (!handles_ || CheckCancelled()) {
    result.kind = state_ == State::kCancelled ? ReadResult::kCancelled : ReadResult::kFailed;
    return result;
  }
  size_t used = TakePending(buffer, capacity);
  // A read with room drives the transfer; one without room still learns whether it ended.
  if ((used < capacity || capacity == 0) && !transferDone_) {
    sink_ = buffer;
    sinkCapacity_ = capacity;
    sinkUsed_ = used;
    fullRead_ = full;
    if (paused_ && pending_.empty()) {
      paused_ = false;
      curl_easy_pause(handles_->easy, CURLPAUSE_CONT);  // may hand over a kept chunk at once
    }
    // Once bytes are in hand the step goes on only while the socket has more at once (a full
    // read: until the buffer is full).
    bool more = false;
    Drive(
        deadline,
        [&] {
          if (full)
            return paused_ || sinkUsed_ == sinkCapacity_;
          more = sinkUsed_ > 0 && MoreReadyNow();
          return paused_ || (sinkUsed_ > 0 && !more);
        },
        [&] { return more; });
    used = sinkUsed_;
    sink_ = nullptr;
    sinkCapacity_ = sinkUsed_ = 0;
    fullRead_ = false;
  }
  result.bytes = used;
  if (state_ == State::kCancelled) {
    result.kind = ReadResult::kCancelled;
    return result;
  }
  State state = UpdateState();
  if (state == State::kEnded)
    result.kind = ReadResult::kEnd;
  else if (used > 0)
    result.kind = ReadResult::kData;
  else if (state == State::kFailed)
    result.kind = ReadResult::kFailed;
  else
    result.kind = ReadResult::kNothingYet;
  return result;
}

}  // namespace platform::net
