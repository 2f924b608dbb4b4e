/*
 * Runs an HTTP or HTTPS server on a thread of its own and answers from a list of routes that tests
 * may change while it serves. Catch-all library handlers lead to Handle, which records the
 * request, picks the newest matching route, takes a Reply from it and streams the body with the
 * faults asked for. Bodies are read by offset, so a range of a large one needs no full copy.
 * Routes, recorded requests, held requests and the stop flag share one mutex and one condition
 * variable, through which Stop wakes whatever waits before it ends the connections.
 */
#include "testbed/server/test_server.h"

#include <httplib.h>
#include <json/json.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "testbed/server/generated_body.h"
#include "testbed/server/testbed_base64.h"

namespace testbed {

// ---- bodies ----

class Body::Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Fills exactly `length` bytes. The caller keeps offset + length within size(): TextSource
  // copies without a check of its own.
  virtual void Read(uint64_t offset, char* out, size_t length) const = 0;
  // Set for generated bodies only; Handle derives their validators from it.
  virtual std::optional<uint64_t> seed() const { return std::nullopt; }
};

namespace {

class TextSource : public Body::Source {
 public:
  explicit TextSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  void Read(uint64_t offset, char* out, size_t length) const override {
    std::copy_n(bytes_.data() + offset, length, out);
  }

 private:
  std::string bytes_;
};

// Opens the path anew for each call, so a file changed between two requests is served as it then
// stands.
class FileSource : public Body::Source {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  uint64_t size() const override {
    // Opened at its end, the file gives its size as the read position; one that cannot be opened
    // counts as empty.
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    return in ? static_cast<uint64_t>(in.tellg()) : 0;
  }
  void Read(uint64_t offset, char* out, size_t length) const override {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out, static_cast<std::streamsize>(length));
    // A file that shrank while being served reads as zeros rather than stale memory.
    std::fill(out + std::max<std::streamsize>(in.gcount(), 0), out + length, '\0');
  }

 private:
  std::string path_;
};

class GeneratedSource : public Body::Source {
 public:
  GeneratedSource(uint64_t seed, uint64_t size) : seed_(seed), size_(size) {}
  uint64_t size() const override { return size_; }
  void Read(uint64_t offset, char* out, size_t length) const override {
    FillGeneratedBytes(seed_, offset, out, length);
  }
  std::optional<uint64_t> seed() const override { return seed_; }

 private:
  uint64_t seed_;
  uint64_t size_;
};

// Takes the whole body into memory, which Gzip needs because it compresses in a single call.
std::string ReadAll(const Body& body) {
  std::string bytes(body.size(), '\0');
  body.Read(0, bytes.data(), bytes.size());
  return bytes;
}

std::string Gzip(const std::string& input) {
  z_stream stream{};
  // 15 is the largest window; the added 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the most the output can take, so one deflate call with Z_FINISH is enough
  // and no loop is needed.
  std::string output(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int result = deflate(&stream, Z_FINISH);
  output.resize(stream.total_out);
  // Ended before the result is checked, so the throw below leaves no zlib state behind.
  deflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  return output;
}

// Decides whether a body can stand in a JSON string as it is. The lead byte gives the number of
// continuation bytes: 0xC3 0xA9 passes, since 0xC3 asks for one and 0xA9 starts with the bits 10.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c >= 0x80) {
      if ((c >> 5) == 0x6)
        extra = 1;
      else if ((c >> 4) == 0xe)
        extra = 2;
      else if ((c >> 3) == 0x1e)
        extra = 3;
      else
        return false;
    }
    // A sequence cut off by the end of the text fails here: 0xC3 as the last byte gives i + 1 ==
    // size. For ASCII `extra` is 0 and the test cannot hold.
    if (i + extra >= text.size())
      return false;
    for (; extra > 0; --extra)
      if ((static_cast<unsigned char>(text[++i]) >> 6) != 0x2)
        return false;
  }
  return true;
}

// One range of a "bytes=" header: first-last, first-, or -suffix. Several ranges or anything
// else unreadable yield nothing, and the whole body is served.
struct ByteRange {
  // Both ends are inclusive, as in the header, so a range holds last - first + 1 bytes.
  uint64_t first = 0;
  uint64_t last = 0;
  // False gets a 416 from Handle, unlike an unreadable header, which gets the whole body.
  bool satisfiable = true;
};

// With a size of 100, "bytes=10-19" gives 10 to 19, "bytes=90-500" is cut to 90 to 99, "bytes=-30"
// gives 70 to 99, and "bytes=100-" is readable but not satisfiable.
std::optional<ByteRange> ParseRange(const std::string& header, uint64_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0 || header.find(',') != std::string::npos)
    return std::nullopt;
  const std::string bounds = header.substr(prefix.size());
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos)
    return std::nullopt;
  const std::string a = bounds.substr(0, dash);
  const std::string b = bounds.substr(dash + 1);
  auto number = [](const std::string& text) -> std::optional<uint64_t> {
    // Digits only: stoull by itself would also take leading spaces, a sign or trailing text.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(text);
  };
  ByteRange range;
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix)
      return std::nullopt;
    range.satisfiable = *suffix > 0 && size > 0;
    // A suffix longer than the body means all of it: -500 of 100 bytes starts at 0 instead of
    // wrapping below zero.
    range.first = size - std::min(*suffix, size);
    range.last = size == 0 ? 0 : size - 1;
    return range;
  }
  auto first = number(a);
  // An open end such as "50-" becomes the largest number, which the min below cuts to the last
  // byte.
  auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
  // "20-10" counts as unreadable rather than unsatisfiable, so it leads to the whole body and not
  // to a 416.
  if (!first || !last || *last < *first)
    return std::nullopt;
  range.first = *first;
  range.satisfiable = *first < size;
  range.last = std::min(*last, size == 0 ? 0 : size - 1);
  return range;
}

bool SameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// cpp-httplib adds the peer's and its own address as pseudo headers.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The most bytes the content provider reads and writes in one turn of its loop.
constexpr size_t kPiece = 16 * 1024;

}  // namespace

// The source is held by shared pointer, so the copy of a Reply that Handle takes for each request
// does not copy the bytes.
Body Body::Text(std::string bytes) {
  return Body(std::make_shared<TextSource>(std::move(bytes)));
}
Body Body::File(std::string path) {
  return Body(std::make_shared<FileSource>(std::move(path)));
}
Body Body::Generated(uint64_t seed, uint64_t size) {
  return Body(std::make_shared<GeneratedSource>(seed, size));
}
// A Body without a source acts as an empty one.
uint64_t Body::size() const {
  return source_ ? source_->size() : 0;
}
void Body::Read(uint64_t offset, char* out, size_t length) const {
  if (source_)
    source_->Read(offset, out, length);
}
std::optional<uint64_t> Body::seed() const {
  return source_ ? source_->seed() : std::nullopt;
}

// ---- recorded requests ----

std::string RecordedRequest::header(const std::string& name) const {
  // The first of several equal names wins. A missing header and an empty one both give "";
  // has_header tells them apart.
  for (const auto& [key, value] : headers)
    if (SameName(key, name))
      return value;
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return SameName(h.first, name); });
}

std::string RecordedRequest::ToJsonLine() const {
  Json::Value value;
  value["method"] = method;
  value["path"] = path;
  value["query"] = query;
  value["target"] = target;
  // A list of pairs rather than an object, so repeated names all survive; it is an empty list when
  // there are no headers.
  value["headers"] = Json::Value(Json::arrayValue);
  for (const auto& [name, text] : headers) {
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(text);
    value["headers"].append(pair);
  }
  // A JSON string cannot carry arbitrary bytes, so a binary body goes under a key of its own, and
  // a reader must look for either.
  if (IsUtf8(body))
    value["body"] = body;
  else
    value["body_base64"] = Base64Encode(body);
  Json::StreamWriterBuilder builder;
  // No indentation keeps the value on one line, which the one-request-per-line record file relies
  // on; line breaks inside a body are escaped.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// ---- the server ----

namespace {

// Every connection gets a thread of its own. The library's fixed pool let a few
// idle kept-alive connections (or held requests) keep a new one waiting unread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override { shutdown(); }
  // Finished threads are joined and dropped whenever a new connection comes, so the list does not
  // grow with every connection ever served.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](Worker& worker) {
      if (!worker.done->load())
        return false;
      worker.thread.join();
      return true;
    });
    // Shared between the thread and its Worker, as the Worker may move within the vector while the
    // thread runs. It is set as the last step, so the join above hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }
  // The list is swapped out under the lock and joined outside it. The library calls this as its
  // listening loop ends and the destructor calls it again; the second call finds an empty list.
  void shutdown() override {
    std::vector<Worker> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (Worker& worker : threads)
      worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Worker> threads_;
};

// The client ports of connections whose answer is not yet written out: Stop()
// leaves those to end by themselves.
struct AnsweringConnections {
  std::mutex mutex;
  // One entry per request being answered: the pre-routing handler adds it and the logger takes a
  // single one away.
  std::multiset<int> ports;
};

// Puts the port list into the same object as the library's server, so the callbacks stored in the
// server can point to it for as long as they exist.
template <class Library>
class TrackedServer : public Library, public AnsweringConnections {
 public:
  using Library::Library;
};

// Calls `act` with each of this process's TCP sockets bound to `port` on this
// side (the server's listening socket and the connections it accepted), each
// through a descriptor of its own, so a number closed and reused meanwhile is
// never acted on.
void ForEachSocketOnPort(int port, const std::function<void(int fd, bool listening)>& act) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr)
    return;
  // The numbers are gathered and the folder closed first, because each duplicate made below would
  // itself appear in the folder being read.
  std::vector<int> numbers;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.')
      numbers.push_back(std::atoi(entry->d_name));
  }
  closedir(folder);
  for (const int number : numbers) {
    // Fails for a number closed since the listing, such as that of the folder itself.
    const int fd = fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    // getsockname fails on files and pipes, which are passed over that way; SO_ACCEPTCONN tells
    // the listening socket from accepted connections.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0) {
      int bound = -1;
      if (address.ss_family == AF_INET)
        bound = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
      else if (address.ss_family == AF_INET6)
        bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
      if (bound == port)
        act(fd, listening != 0);
    }
    // Closes the duplicate only. The connection stays open through its own descriptor, yet a
    // shutdown() done by `act` holds, as both refer to one socket.
    close(fd);
  }
}

}  // namespace

// Answers either with a stored reply or through a handler. Routes are shared pointers: a request
// keeps the one it found even if the list changes meanwhile.
struct TestServer::Route {
  std::string method;  // empty: GET and HEAD
  std::string path;
  // Empty for routes made by AddHandler; Handle then calls `handler` instead.
  std::optional<Reply> reply;
  Handler handler;
  // Set when a reply covers the corrupted bytes, so that a fault marked `once` spares later
  // replies. Read and written under the server's mutex_.
  bool corruption_spent = false;

  bool Matches(const std::string& request_method, const std::string& request_path) const {
    const bool method_ok = method.empty() || method == "GET"
                               ? request_method == "GET" || request_method == "HEAD"
                               : method == request_method;
    if (!method_ok)
      return false;
    if (!path.empty() && path.back() == '*')
      return request_path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return path == request_path;
  }
};

// Prepares the server without binding a port; that is left to Start. Throws if the certificate or
// key cannot be loaded.
TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    const TestCertificates& certs = Certificates();
    const std::string& cert = options_.expired_certificate ? certs.expired_cert : certs.server_cert;
    const std::string& key = options_.expired_certificate ? certs.expired_key : certs.server_key;
    auto tls_server =
        std::make_unique<TrackedServer<httplib::SSLServer>>(cert.c_str(), key.c_str());
    if (!tls_server->is_valid())
      throw std::runtime_error("cannot load the test certificate " + cert);
    server_ = std::move(tls_server);
  } else {
    server_ = std::make_unique<TrackedServer<httplib::Server>>();
  }
  // An idle connection stays open longer than any client keeps one for reuse:
  // a server that closes it first races the client's next request on it (a
  // request sent as the server closes fails with EPIPE or a reset, and a client
  // retries only some of them). Stop() ends idle connections itself.
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  // The library gives a client five seconds for each step of its request, the
  // TLS handshake's included, and then drops the connection. A sanitized
  // client on a busy machine took up to fourteen seconds for a handshake on
  // this host: dropped, its request failed as if the network were down (the
  // installer's health check then told the user there was no internet). The
  // server waits ten times that; Stop() still ends a connection it waits on.
  server_->set_read_timeout(std::chrono::seconds(150));
  server_->set_write_timeout(std::chrono::seconds(150));
  // The library takes ownership of the queue and deletes it when its listening loop ends.
  server_->new_task_queue = [] { return new ThreadPerConnection; };
  // The list is a sibling base of the library's server inside TrackedServer, hence the
  // dynamic_cast from one to the other.
  auto* answering = dynamic_cast<AnsweringConnections*>(server_.get());
  // Marks the connection as busy before its route is handled, so that Stop does not cut the answer
  // off. Unhandled lets the normal routing go on.
  server_->set_pre_routing_handler(
      [answering](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(answering->mutex);
        answering->ports.insert(request.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // Called once an answer is written.
  server_->set_logger([answering](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(answering->mutex);
    const auto found = answering->ports.find(request.remote_port);
    if (found != answering->ports.end())
      answering->ports.erase(found);
  });
  server_->set_keep_alive_max_count(100);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  // One pattern for every path: the choice of route is left to Handle, so routes can change while
  // the server runs. The library sends HEAD requests through the GET handlers.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
}

// The connection threads use this object, so they must have ended before its members go.
TestServer::~TestServer() {
  Stop();
}

void TestServer::Start() {
  // Port 0 lets the system pick a free port, so servers running side by side do not collide.
  Start("127.0.0.1", 0);
}

// Does nothing if the server already runs. On return it is accepting connections, or its listening
// loop has already ended.
void TestServer::Start(const std::string& address, int port) {
  if (thread_.joinable())
    return;
  // The library reports failure as -1 in one call and as false in the other; both become -1 for
  // the check below.
  if (port == 0)
    port_ = server_->bind_to_any_port(address);
  else
    port_ = server_->bind_to_port(address, port) ? port : -1;
  if (port_ <= 0)
    throw std::runtime_error("the test server cannot bind " + address);
  // The library listens with a backlog of 5: a burst of connections (a
  // downloader's workers, a web view's resources) would have the kernel drop
  // the rest and the clients wait a second or more to try again. Listening
  // again sets a longer one.
  ForEachSocketOnPort(port_, [](int fd, bool listening) {
    if (listening)
      listen(fd, SOMAXCONN);
  });
  // Cleared before the thread starts, as the thread may set it at once.
  listen_ended_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Also frees the loop below if listening fails before is_running() ever turns true.
    listen_ended_ = true;
  });
  // The library ignores stop() until its loop runs, so a server stopped at once would never
  // leave accept().
  while (!server_->is_running() && !listen_ended_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: waiting handlers are woken first, then the library is told to stop, then
// connections are ended until its loop, which joins their threads, returns. A second call, or one
// before Start, finds no thread to join.
void TestServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // From here on Wait and Hold return false, which makes replies in progress give up.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    // Idle connections wait for their next request until their keep-alive
    // ends: their read side is shut so they end now. One whose answer is being
    // written ends by itself once it is out (the library then sees the stop);
    // shut meanwhile, the library would drop the answer, so it is left alone
    // unless it is still there well after every wait above has ended.
    auto* answering = dynamic_cast<AnsweringConnections*>(server_.get());
    const auto leave = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Repeated every 10 ms, since a connection that was busy in one round may be idle in the next.
    while (!listen_ended_) {
      const bool all = std::chrono::steady_clock::now() > leave;
      ForEachSocketOnPort(port_, [&](int fd, bool listening) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (listening || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
          return;
        // The client's port names the connection, as it does in the list kept by the pre-routing
        // handler.
        const int port = ntohs(peer.ss_family == AF_INET6
                                   ? reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        bool busy;
        {
          std::lock_guard lock(answering->mutex);
          busy = answering->ports.count(port) != 0;
        }
        // Shutting the read side makes a thread blocked in a read see the end of the stream, while
        // the write side can still carry bytes out.
        if (all || !busy)
          shutdown(fd, SHUT_RD);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
}

// Call it after Start: with port 0 the number is known only once the port is bound.
std::string TestServer::url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) +
         path;
}

void TestServer::AddRoute(const std::string& path, Reply reply) {
  AddRoute("", path, std::move(reply));
}

void TestServer::AddRoute(const std::string& method, const std::string& path, Reply reply) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->path = path;
  route->reply = std::move(reply);
  Add(std::move(route));
}

void TestServer::AddHandler(const std::string& method, const std::string& path, Handler handler) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->path = path;
  route->handler = std::move(handler);
  Add(std::move(route));
}

// Replaces a route with the same method and path text and puts the new one last, where Handle
// looks first. "" and "GET" differ as text, so both may be listed for one path and the later one
// answers.
void TestServer::Add(std::shared_ptr<Route> route) {
  std::lock_guard lock(mutex_);
  std::erase_if(
      routes_, [&](const auto& r) { return r->method == route->method && r->path == route->path; });
  routes_.push_back(std::move(route));
}

void TestServer::AddRedirect(const std::string& from, const std::string& to, int status) {
  AddRoute(from, Reply{.status = status, .headers = {{"Location", to}}});
}

// Has no stored reply, so ChangeRoutes passes over it.
void TestServer::AddCookieEcho(const std::string& path) {
  AddHandler("", path, [](const RecordedRequest& request) {
    return Reply{.body = Body::Text(request.header("Cookie")), .content_type = "text/plain"};
  });
}

void TestServer::RemoveRoute(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const auto& r) { return r->path == path; });
}

// Changes the stored reply of every route with exactly this path, whatever its method, and returns
// false if there is none. `change` runs with mutex_ held, so it must not call back into the
// server.
bool TestServer::ChangeRoutes(const std::string& path, const std::function<void(Reply&)>& change,
                              bool new_faults) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& route : routes_) {
    if (route->path != path || !route->reply)
      continue;
    // Routes in flight keep the copy they took; the change applies from the next request.
    auto changed = std::make_shared<Route>(*route);
    change(*changed->reply);
    // New faults start afresh: a `once` corruption that was already spent applies again.
    if (new_faults)
      changed->corruption_spent = false;
    // Replaced in place, so its rank among overlapping routes stays the same.
    route = std::move(changed);
    found = true;
  }
  return found;
}

bool TestServer::SetFaults(const std::string& path, Faults faults) {
  return ChangeRoutes(
      path, [&](Reply& reply) { reply.faults = faults; }, true);
}

bool TestServer::SetRangeMode(const std::string& path, RangeMode mode) {
  return ChangeRoutes(path, [&](Reply& reply) { reply.ranges = mode; });
}

// Empty strings clear the validators; a generated body then gets those that Handle derives from
// its seed.
bool TestServer::SetValidators(const std::string& path, std::string etag,
                               std::string last_modified) {
  return ChangeRoutes(path, [&](Reply& reply) {
    reply.etag = etag;
    reply.last_modified = last_modified;
  });
}

// Same size, other bytes. The validators are cleared so that the derived ones follow the new seed,
// and a client that resumes can see that the content changed.
bool TestServer::Reseed(const std::string& path, uint64_t seed) {
  return ChangeRoutes(path, [&](Reply& reply) {
    reply.body = Body::Generated(seed, reply.body.size());
    reply.etag.clear();
    reply.last_modified.clear();
  });
}

bool TestServer::ModifyReply(const std::string& path, const std::function<void(Reply&)>& change) {
  return ChangeRoutes(path, change, true);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_)
    if (request.path == path)
      matching.push_back(request);
  return matching;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Counts all requests since the last ClearRequests, not only new ones, so it returns at once if
// enough have already come. False means the time ran out.
bool TestServer::WaitForRequests(size_t count, platform::Timing::Nominal timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, platform::Timing::Deadline(timeout),
                             [&] { return requests_.size() >= count; });
}

// Frees only the requests held now; later ones wait for the next call.
void TestServer::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  changed_.notify_all();
}

bool TestServer::WaitForHeld(size_t count, platform::Timing::Nominal timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, platform::Timing::Deadline(timeout),
                             [&] { return held_ >= count; });
}

// Each request remembers the generation it arrived in and waits for another. One held at 3 goes on
// when ReleaseHeld makes it 4, while one arriving after that starts at 4 and stays. Returns false
// if the server is stopping.
bool TestServer::Hold() {
  std::unique_lock lock(mutex_);
  const uint64_t generation = release_generation_;
  ++held_;
  // Wakes WaitForHeld, which shares the condition variable.
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  --held_;
  return !stopping_;
}

// True once the full time has passed, false as soon as the server stops. With a time of zero it
// merely checks for the stop.
bool TestServer::Wait(platform::Timing::Nominal nominal) const {
  std::unique_lock lock(mutex_);
  return !changed_.wait_until(lock, platform::Timing::Deadline(nominal), [&] { return stopping_; });
}

void TestServer::Record(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Written under the lock so that lines of concurrent requests do not mix, and closed before
    // waiters are told of the request.
    if (!options_.record_file.empty()) {
      std::ofstream out(options_.record_file, std::ios::app);
      out << request.ToJsonLine() << "\n";
    }
  }
  changed_.notify_all();
}

// Records first, so requests that find no route, or are delayed or held, are counted too. Runs on
// the connection's thread, possibly for several requests at once.
void TestServer::Handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  if (const size_t q = request.target.find('?'); q != std::string::npos)
    recorded.query = request.target.substr(q + 1);
  for (const auto& [name, value] : request.headers)
    if (!IsPseudoHeader(name))
      recorded.headers.emplace_back(name, value);
  recorded.body = request.body;
  recorded.remote_port = request.remote_port;
  Record(recorded);

  std::shared_ptr<Route> route;
  {
    std::lock_guard lock(mutex_);
    // Searched from the newest, so a route added later overrides an earlier wildcard that also
    // matches.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((*it)->Matches(request.method, request.path)) {
        route = *it;
        break;
      }
    }
  }
  if (!route) {
    response.status = 404;
    return;
  }
  // Called without the lock, so a handler may use the server's own methods. The reply is a copy,
  // as the steps below alter it.
  Reply reply = route->reply ? *route->reply : route->handler(recorded);
  const Faults& faults = reply.faults;
  if (faults.delay_headers.count() > 0 && !Wait(faults.delay_headers)) {
    response.status = 503;
    return;
  }
  if (faults.hold && !Hold()) {
    response.status = 503;
    return;
  }

  // Must come before gzip, which turns the body into plain text without a seed. Validators named
  // by the reply are kept.
  if (auto seed = reply.body.seed()) {
    if (reply.etag.empty())
      reply.etag = GeneratedEtag(*seed, reply.body.size());
    if (reply.last_modified.empty())
      reply.last_modified = GeneratedLastModified(*seed);
  }
  // Sizes, ranges and fault offsets from here on count compressed bytes.
  if (reply.gzip)
    reply.body = Body::Text(Gzip(ReadAll(reply.body)));
  if (faults.endless) {
    // An empty body cannot be repeated, and the loop below takes offsets modulo its size, so one
    // byte stands in.
    if (reply.body.size() == 0)
      reply.body = Body::Text("x");
    reply.omit_content_length = true;
    reply.ranges = RangeMode::kWholeBody;
  }

  // Ranges are answered here and the library's own range handling is bypassed: every body goes
  // out through a provider without length, with the headers written below.
  const uint64_t total = reply.body.size();
  // `first` and `length` say which bytes are really sent, `declared` what Content-Length claims;
  // they part only for the faulty range modes.
  uint64_t first = 0;
  uint64_t length = faults.endless ? UINT64_MAX : total;
  uint64_t declared = total;
  int status = reply.status;
  const std::string range_header = request.get_header_value("Range");
  // Ranges apply to plain 200 replies only; a route set to 503 keeps its status whatever the
  // client asks.
  if (status == 200 && !range_header.empty() && reply.ranges != RangeMode::kWholeBody) {
    std::optional<ByteRange> range = ParseRange(range_header, total);
    if (reply.ranges == RangeMode::kRefuse || (range && !range->satisfiable)) {
      status = 416;
      length = declared = 0;
      response.set_header("Content-Range", "bytes */" + std::to_string(total));
    } else if (range) {
      status = 206;
      first = range->first;
      length = range->last - range->first + 1;
      // For 10-19 this sends 10 bytes and declares 11.
      declared = length + (reply.ranges == RangeMode::kWrongLength ? 1 : 0);
      uint64_t named_first = range->first;
      // For 10-19 of 100 bytes this sends and names 11-20. A range that reaches the last byte has
      // no room to move and is served as asked.
      if (reply.ranges == RangeMode::kShifted && range->last + 1 < total) {
        first = named_first = range->first + 1;
      } else if (reply.ranges == RangeMode::kOverlong) {
        // Sends up to 4096 bytes past the range, within the body: for 0-99 of 1000, all 1000 bytes
        // go out while Content-Range still names 0-99.
        length += std::min<uint64_t>(4096, total - 1 - range->last);
        declared = length;
      }
      response.set_header("Content-Range",
                          "bytes " + std::to_string(named_first) + "-" +
                              std::to_string(named_first + (range->last - range->first)) + "/" +
                              std::to_string(total));
    }
  }
  response.status = status;
  if (!reply.omit_content_length)
    response.set_header("Content-Length", std::to_string(declared));
  if (reply.ranges != RangeMode::kWholeBody && reply.ranges != RangeMode::kRefuse)
    response.set_header("Accept-Ranges", "bytes");
  if (!reply.etag.empty())
    response.set_header("ETag", reply.etag);
  if (!reply.last_modified.empty())
    response.set_header("Last-Modified", reply.last_modified);
  if (reply.gzip)
    response.set_header("Content-Encoding", "gzip");
  for (const auto& [name, value] : reply.headers)
    response.set_header(name, value);

  // Nothing to stream, as for a redirect or a 416, so no provider is set and the body faults below
  // do not come into play.
  if (length == 0 && !reply.omit_content_length) {
    if (!response.has_header("Content-Type") && total > 0)
      response.set_header("Content-Type", reply.content_type);
    return;
  }

  bool corrupt = false;
  // True if the corrupted bytes overlap those being sent. With 0-3 corrupted, a reply from byte 4
  // on goes out intact and does not spend a `once`.
  if (faults.corrupt && faults.corrupt->first < first + length && faults.corrupt->last >= first) {
    std::lock_guard lock(mutex_);
    corrupt = !(faults.corrupt->once && route->corruption_spent);
    route->corruption_spent = true;
  }
  // A body shorter than its Content-Length ends with the connection, as the client would
  // otherwise wait for the missing byte until the keep-alive time-out.
  const bool close_at_end =
      reply.omit_content_length || (status == 206 && reply.ranges == RangeMode::kWrongLength);
  // Runs after Handle has returned, so it holds copies of what it needs. Returning false ends the
  // connection; done() ends the body properly.
  response.set_content_provider(
      reply.content_type, [this, body = reply.body, faults, first, length, corrupt, close_at_end](
                              size_t, httplib::DataSink& sink) {
        std::vector<char> buffer(kPiece);
        const int64_t start_ms = platform::Timing::NowMs();
        bool stalled = false;
        uint64_t sent = 0;
        while (sent < length) {
          // The pieces are cut below so that `sent` lands exactly on the limits. With stall_after
          // 5 and drop_after 10, five bytes go out, the stall follows, five more go out and the
          // connection drops. A drop_after of 0 drops before any body byte.
          if (faults.stall_after && !stalled && sent >= *faults.stall_after) {
            stalled = true;
            if (!Wait(faults.stall))
              return false;
          }
          if (faults.drop_after && sent >= *faults.drop_after)
            return false;
          uint64_t piece = std::min<uint64_t>(kPiece, length - sent);
          if (faults.drop_after)
            piece = std::min(piece, *faults.drop_after - sent);
          if (faults.stall_after && !stalled)
            piece = std::min(piece, *faults.stall_after - sent);
          if (faults.trickle_bytes > 0)
            piece = std::min<uint64_t>(piece, faults.trickle_bytes);
          if (faults.rate_limit > 0) {
            // About fifty pieces a second, so the flow is even: a limit of 1000 gives 20 bytes
            // each. At least one byte, or very low limits would never advance.
            piece = std::min<uint64_t>(piece, std::max<uint64_t>(1, faults.rate_limit / 50));
            // Reckoned from the start of the body, so small delays do not add up: at 1000 bytes a
            // second, the piece that ends at byte 500 is due after 500 ms.
            const int64_t due_ms = static_cast<int64_t>((sent + piece) * 1000 / faults.rate_limit);
            const int64_t ahead_ms = due_ms - (platform::Timing::NowMs() - start_ms);
            if (ahead_ms > 0 && !Wait(platform::Timing::Nominal(ahead_ms)))
              return false;
          }
          if (faults.endless) {
            // Read in turns of the body; the server's stop ends the stream as any wait's does.
            for (uint64_t done = 0; done < piece;) {
              // Goes on where the last piece stopped: with a body of 3 bytes, the piece after
              // 16384 sent bytes starts at offset 1. Each part ends at the body's end at the
              // latest.
              const uint64_t at = (first + sent + done) % body.size();
              const uint64_t part = std::min<uint64_t>(piece - done, body.size() - at);
              body.Read(at, buffer.data() + done, part);
              done += part;
            }
            if (!Wait(platform::Timing::Nominal(0)))
              return false;
          } else {
            body.Read(first + sent, buffer.data(), piece);
          }
          if (corrupt) {
            for (uint64_t i = 0; i < piece; ++i) {
              // Counted from the start of the whole body, so a resumed range damages the same
              // bytes. Inverting all bits makes each of them differ from the original.
              const uint64_t offset = first + sent + i;
              if (offset >= faults.corrupt->first && offset <= faults.corrupt->last)
                buffer[i] = static_cast<char>(~buffer[i]);
            }
          }
          // Fails when the client has gone away; there is no use in going on.
          if (!sink.write(buffer.data(), piece))
            return false;
          body_bytes_sent_ += piece;
          sent += piece;
          // No pause after the last piece, so the end of the body is not held back.
          if (faults.trickle_bytes > 0 && sent < length && !Wait(faults.trickle_interval))
            return false;
        }
        if (close_at_end)
          return false;  // the end of the body is the end of the connection
        sink.done();
        return true;
      });
}

}  // namespace testbed
