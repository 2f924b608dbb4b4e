#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/answer_head.h"
#include "platform/net/credentials.h"
#include "platform/net/proxy_settings.h"
#include "platform/net/transport_error.h"
#include "platform/timing.h"

namespace platform::net {

// One request, HTTP/1.1, the path sent byte for byte. It carries the caller's headers and
// only what the protocol needs (Host, Content-Length, authentication): the library's own
// Accept, Expect and form Content-Type are left out. Redirects, when followed, at most 16.
// Credentials are answered with the scheme they name (the caller reads it from the challenge,
// ReadChallenge) and the library performs that scheme's exchange, NTLM's three messages included.
// Only the last answer's header fields are kept (a 1xx, a tunnel's 200, an authentication round or
// a followed redirect start over); a proxy's 407 to CONNECT is an answer with status 407 and the
// proxy's challenge, like a 407 to a plain request.
struct Request {
  std::string method = "GET";  // "HEAD" sends no body and expects none
  std::string url;
  // Sent in this order. A header with an empty value suppresses one the library would add
  // itself (for example "Content-Length" on a POST without body), unless `sendEmptyHeaders`.
  HeaderList headers;
  // An empty value goes out as the header with no value ("Name:" on the wire), for peers that
  // expect the header to be there even when it says nothing; nothing is then suppressed.
  bool sendEmptyHeaders = false;
  std::string body;
  bool sendBody = false;         // send `body` even when empty; a non-empty body is always sent
  bool followRedirects = false;  // otherwise a 3xx answer is the answer; https never follows to
                                 // plain http (the exchange fails)
  bool decodeBody = false;       // ask for and undo Content-Encoding; otherwise bytes as sent
  // The most body bytes (after decoding) the exchange takes; one more fails it. 0: no limit.
  size_t maxBodyBytes = 0;
  // How much one receive from the socket takes (0: the library's 16 KiB). A bulk transfer
  // takes fewer, larger receives with a larger one.
  size_t receiveBufferBytes = 0;
  bool useCookies = false;    // take part in the process's cookie store
  bool tls12OrLater = false;  // refuse TLS versions before 1.2 (to the server and any proxy)
  std::optional<Credentials> proxyCredentials;
  std::optional<Credentials> serverCredentials;
  std::optional<ProxySettings> proxy;  // absent: the environment's, read when the stream opens
};

// Connections kept open between exchanges. Streams made with one pool reuse the connection an
// earlier exchange of the pool left open to the same server (and proxy, and TLS settings), so a
// chain of requests makes one TCP connection and one TLS handshake instead of one each. An
// exchange that did not end cleanly (cancelled, failed, closed before its last byte) leaves no
// connection behind, and one the server closed meanwhile is replaced. Its streams take turns:
// at most one is open at a time, all on one thread at a time (any thread may Cancel()).
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend class HttpStream;
  void* multi_ = nullptr;  // the library's multi handle, which owns the connection cache
};

// One HTTP exchange as a pull-style stream on the calling thread. Nothing happens in the
// background: each call drives the transfer until it has what it needs or its wait ends, and
// between calls at most one chunk of the body waits in memory (the kernel's receive buffer
// holds the rest, and the peer is slowed down by it). TLS certificates are always verified, a
// proxy's too, against the process's one trust store (trust_store.h), not one read per
// connection.
//
//   HttpStream stream;
//   stream.Open(request);
//   stream.WaitForResponse(wait);   // status and headers
//   while (stream.Read(buffer, size, wait).kind == ReadResult::kData) ...
//
// Any thread may Cancel(); everything else belongs to one thread at a time.
class HttpStream {
 public:
  enum class State {
    kIdle,     // not opened
    kOpening,  // sent or being sent; no answer yet
    kOpen,     // status and headers known; the body may follow
    kEnded,    // the whole answer was received (and handed out by Read)
    kFailed,   // see error()
    kCancelled,
  };

  struct ReadResult {
    enum Kind {
      kData,        // `bytes` were copied; more may follow
      kEnd,         // the answer is complete; `bytes` (possibly 0) were its last
      kNothingYet,  // the wait ended without data
      kFailed,      // see error()
      kCancelled,
    };
    Kind kind = kNothingYet;
    size_t bytes = 0;
  };

  HttpStream();
  // Its exchanges take their connections from `pool` and leave them there (see ConnectionPool).
  explicit HttpStream(std::shared_ptr<ConnectionPool> pool);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Prepares the exchange; the connection is made by the first wait or read. False when the
  // request cannot be made at all (error() says why); the stream is then kFailed.
  bool Open(const Request& request);

  // Drives the exchange until the answer's status and headers are known (or it ended, failed
  // or was cancelled) or `wait` (nominal) has passed. A wait of 0 only does what needs no
  // waiting.
  State WaitForResponse(Timing::Nominal wait);
  State WaitForResponseUntil(std::chrono::steady_clock::time_point deadline);

  // Drives the exchange until the request has gone out (or the answer began, it ended,
  // failed or was cancelled) or `wait` (nominal) has passed: the answer then gathers in the
  // socket while the caller does something else before its first read.
  State Send(Timing::Nominal wait);

  // Copies body bytes into `buffer`: drives the exchange until `capacity` is filled or the
  // socket has nothing more for now; when nothing has arrived, waits up to `wait` for the
  // first bytes.
  ReadResult Read(char* buffer, size_t capacity, Timing::Nominal wait);
  ReadResult ReadUntil(char* buffer, size_t capacity,
                       std::chrono::steady_clock::time_point deadline);
  // As Read, but waits for the whole `capacity` (or the answer's end) until `wait` has passed,
  // and returns what has arrived by then: for a caller that would otherwise pause for bytes to
  // gather and read them afterwards, so it has them as soon as they are all in. While it
  // waits, the thread sleeps until the socket holds what is still missing (as far as the
  // answer's length tells, and the socket's buffer allows), not at every packet.
  ReadResult ReadFull(char* buffer, size_t capacity, Timing::Nominal wait);

  // Ends the exchange from any thread: the wait or read in progress returns kCancelled within
  // a moment, and so does every later one.
  void Cancel();
  // From any thread: the read in progress (or else the next one) returns at once with what it
  // has; the exchange goes on. For a reader whose owner has something else for it to do.
  void Interrupt();

  State state() const { return state_; }
  bool cancelled() const { return cancelRequested_.load(); }
  // The last answer's status (a proxy's refusal of a tunnel included), 0 before one.
  long status() const { return head_.status; }
  const std::string& statusLine() const { return head_.statusLine; }
  // The last answer's header fields, in the order received.
  const HeaderList& headers() const { return head_.fields; }
  // The first value of a header (name compared without case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
  const TransportError& error() const { return error_; }
  // Whether the exchange went through a proxy.
  bool viaProxy() const { return viaProxy_; }

 private:
  struct Handles;

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, long long, long long, long long, long long);
  static int OnRequestReady(void* self, char*, char*, int, int);

  // Runs libcurl until `done()` holds, the transfer finishes or the deadline passes (the
  // deadline is not looked at while `busy()` says more is waiting at once).
  template <class Done, class Busy>
  void Drive(std::chrono::steady_clock::time_point deadline, Done done, Busy busy);
  void Perform();
  void Finish(int curlCode);
  // The body passed maxBodyBytes: the exchange ends as failed.
  void FailForSize();
  void EndOfHeaderBlock();
  bool CheckCancelled();
  bool MoreReadyNow();
  // Waits for the transfer's sockets (or a wake-up) at most `ms`; during a full read the
  // connection's socket reports ready only once LowWaterMark() bytes have gathered.
  void WaitForSockets(int ms);
  size_t LowWaterMark() const;
  State UpdateState();
  size_t TakePending(char* buffer, size_t capacity);
  ReadResult ReadInto(char* buffer, size_t capacity, std::chrono::steady_clock::time_point deadline,
                      bool full);

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Handles> handles_;
  std::mutex handlesMutex_;  // Cancel() against the end of the stream
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> interruptRequested_{false};

  State state_ = State::kIdle;
  bool requestReady_ = false;  // connected; the request goes out in the same drive step
  bool transferDone_ = false;
  bool failed_ = false;
  bool bodyStarted_ = false;
  bool headersComplete_ = false;  // the last header block is the answer's
  bool tunnelUp_ = false;
  bool viaProxy_ = false;
  bool httpsUrl_ = false;
  bool followRedirects_ = false;
  bool hasProxyCredentials_ = false;
  bool hasServerCredentials_ = false;
  size_t maxBodyBytes_ = 0;
  size_t bodyBytes_ = 0;
  bool decodeBody_ = false;
  bool fullRead_ = false;  // a ReadFull is in progress
  bool bodyTooLarge_ = false;
  AnswerHead head_;
  TransportError error_;

  // Where the body goes during a Read, and the part of a chunk that did not fit.
  char* sink_ = nullptr;
  size_t sinkCapacity_ = 0;
  size_t sinkUsed_ = 0;
  std::string pending_;
  size_t pendingOffset_ = 0;
  bool paused_ = false;  // libcurl stopped receiving until the next read
};

}  // namespace platform::net
