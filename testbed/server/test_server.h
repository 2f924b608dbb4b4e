#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timing.h"
#include "testbed/server/test_certificates.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testbed {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Where the bytes of a reply come from. Generated and file bodies are read piece by piece at the
// offset asked for, never held whole.
class Body {
 public:
  Body() = default;  // empty
  static Body Text(std::string bytes);
  static Body File(std::string path);  // read when served; a missing file serves as empty
  static Body Generated(uint64_t seed, uint64_t size);

  uint64_t size() const;
  void Read(uint64_t offset, char* out, size_t length) const;
  // The generated body's seed (validators are derived from it), or nothing.
  std::optional<uint64_t> seed() const;

  class Source;

 private:
  explicit Body(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
  std::shared_ptr<const Source> source_;
};

// How a route answers a request that carries a Range header.
enum class RangeMode {
  kHonour,       // 206 with Content-Range (416 when the range lies beyond the body)
  kWholeBody,    // 200 with the whole body, as a server without range support
  kRefuse,       // 416 for every range
  kWrongLength,  // 206 whose Content-Length is one more than the bytes sent
  kOverlong,     // 206 naming the range asked, with up to 4 KiB of the bytes after it as well
  kShifted,      // 206 with the range one byte later than asked (named so in Content-Range)
};

// Misbehaviour of a route. Durations are nominal (platform::Timing), so a test that scales time
// down scales these waits and rates with it.
struct Faults {
  struct Corruption {
    uint64_t first = 0;  // body offsets, both inclusive
    uint64_t last = 0;
    bool once = false;  // only the first response that carries the range is corrupted
  };

  std::optional<uint64_t> drop_after{};           // close the connection after this many body bytes
  platform::Timing::Nominal delay_headers{0};     // wait before answering at all
  std::optional<uint64_t> stall_after{};          // pause when the body reaches this many bytes...
  platform::Timing::Nominal stall{0};             // ...for this long
  size_t trickle_bytes = 0;                       // send the body this many bytes at a time...
  platform::Timing::Nominal trickle_interval{0};  // ...with this pause between pieces
  uint64_t rate_limit = 0;  // bytes per second for each response stream (one per connection)
  std::optional<Corruption> corrupt{};  // every byte in the range has its bits flipped
  bool hold = false;  // answer only once the test calls ReleaseHeld (503 when the server stops)
  // The body starts over at its end, for ever, with no Content-Length: the peer must stop
  // reading (the other faults still pace it). A body without bytes sends "x"s.
  bool endless = false;
};

// What a route answers. Content-Length, Content-Range, ETag, Last-Modified and Content-Type are
// written by the server from the fields below; `headers` are sent as given, after them (a
// scripted header of the same name is sent as well, so a test can send duplicates).
struct Reply {
  int status = 200;
  Headers headers{};
  Body body{};
  std::string content_type = "application/octet-stream";
  std::string etag{};                     // empty: none, except a generated body's own
  std::string last_modified{};            // likewise
  bool gzip = false;                      // send the body gzip-encoded (Content-Encoding: gzip)
  bool omit_content_length = false;       // the body ends when the connection closes
  RangeMode ranges = RangeMode::kHonour;  // used for 200 replies only
  Faults faults{};
};

// One request as the server received it.
struct RecordedRequest {
  std::string method{};
  std::string path{};    // without the query, percent-decoded
  std::string query{};   // the raw text after '?', empty when none
  std::string target{};  // the request line's target as sent
  Headers headers{};     // names as sent
  std::string body{};
  int remote_port = 0;

  // The first value of a header, matched case-insensitively ("" when absent).
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // One JSON object on one line.
  std::string ToJsonLine() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TestServerOptions {
  bool tls = false;
  bool expired_certificate = false;  // serve the expired certificate (tls only)
  std::string record_file{};         // append each request here as a JSON line, if set
  // How long an idle connection is kept for its next request: longer than clients keep one.
  int keep_alive_seconds = 600;
};

// An HTTP(S) server on 127.0.0.1 and a port of the system's choice, running on threads of the
// test's own process. Routes may be added and changed while it runs.
//
//   testbed::TestServer server;                              // or ({.tls = true})
//   server.AddRoute("/pkg.zip", {.body = testbed::Body::Generated(7, 1 << 20)});
//   server.Start();
//   Fetch(server.url("/pkg.zip"));                           // https: trust CaFile()
//   EXPECT_EQ(server.RequestsTo("/pkg.zip").size(), 1u);
//
// A route answers GET and HEAD (HEAD: the same headers, no body) unless added for one method;
// a path that ends in '*' matches every path that starts with the text before it. Requests
// nothing answers get 404. Stop() (or the destructor) ends waits in progress and joins every
// thread.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds and starts serving; throws std::runtime_error when it cannot.
  void Start();
  // The same on another loopback address ("::1") or a fixed port (0: any).
  void Start(const std::string& address, int port);
  void Stop();

  int port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "http://127.0.0.1:PORT" + path (https with tls); `host` may be "localhost".
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  // Adding a route again for the same method and path replaces it.
  void AddRoute(const std::string& path, Reply reply);
  void AddRoute(const std::string& method, const std::string& path, Reply reply);
  void AddHandler(const std::string& method, const std::string& path, Handler handler);
  // `status` with Location `to` (a path on this server or a whole URL). Two redirects that
  // point at each other make a loop.
  void AddRedirect(const std::string& from, const std::string& to, int status = 302);
  // Answers 200 with the request's Cookie header as a text body.
  void AddCookieEcho(const std::string& path);
  void RemoveRoute(const std::string& path);

  // Changes to a route added with a Reply (every method of the path); they apply from the next
  // request on. Each returns false when no such route exists.
  bool SetFaults(const std::string& path, Faults faults);
  bool SetRangeMode(const std::string& path, RangeMode mode);
  bool SetValidators(const std::string& path, std::string etag, std::string last_modified);
  // Gives a generated body a new seed: body, ETag and Last-Modified change together.
  bool Reseed(const std::string& path, uint64_t seed);
  bool ModifyReply(const std::string& path, const std::function<void(Reply&)>& change);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();
  // Waits (nominal time) until at least `count` requests were recorded.
  bool WaitForRequests(size_t count, platform::Timing::Nominal timeout) const;
  // Body bytes handed to the connections so far, every route and request together (bytes that
  // may still sit in the sockets included).
  uint64_t BodyBytesSent() const { return body_bytes_sent_.load(); }

  // Requests whose faults say `hold` wait until this is called; it lets go of every request
  // held at that moment (later ones are held again).
  void ReleaseHeld();
  // Waits (nominal time) until at least `count` requests are being held.
  bool WaitForHeld(size_t count, platform::Timing::Nominal timeout) const;

 private:
  struct Route;

  void Add(std::shared_ptr<Route> route);  // replaces one of the same method and path
  void Handle(const httplib::Request& request, httplib::Response& response);
  // `new_faults`: a spent one-time corruption applies again.
  bool ChangeRoutes(const std::string& path, const std::function<void(Reply&)>& change,
                    bool new_faults = false);
  void Record(const RecordedRequest& request);
  // Sleeps for a nominal time unless the server stops first; false when it stopped.
  bool Wait(platform::Timing::Nominal nominal) const;
  // Holds the request until ReleaseHeld; false when the server stopped first.
  bool Hold();

  TestServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  size_t held_ = 0;
  uint64_t release_generation_ = 0;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<RecordedRequest> requests_;
  std::atomic<uint64_t> body_bytes_sent_{0};
};

}  // namespace testbed
