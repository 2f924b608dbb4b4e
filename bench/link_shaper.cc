// A TCP relay that gives a loopback server the shape of a real link, for the
// download benchmarks. Each connection accepted is relayed to the upstream
// server; what the server sends back is paced:
//
//   --rate BPS         per connection, from the first byte of every answer:
//                      a connection earns credit only while it has bytes
//                      waiting, so a new answer gets no burst for free
//   --total BPS        shared by all connections (a line the connections share)
//   --latency-ms MS    each request is held this long before it goes upstream
//   --slow-after BYTES after this many bytes in all, --slow-rate and
//   --slow-total       --slow-total replace the two caps (a server that slows
//                      down half-way)
//
//   link_shaper --upstream 127.0.0.1:8080 [options]   prints "port=N", then relays
//
// One thread and epoll. Credit is counted in real time, so a late wake-up
// costs no bandwidth (up to 20 ms' worth); a client that stops reading holds
// its upstream back through a bounded buffer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferBytes = 256 * 1024;
constexpr double kDepthSeconds = 0.1;

struct Options {
  std::string upstreamHost = "127.0.0.1";
  int upstreamPort = 0;
  double rate = 0;
  double total = 0;
  double latencySeconds = 0;
  uint64_t slowAfter = 0;
  double slowRate = 0;
  double slowTotal = 0;
};

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes on their way in one direction.
struct Pipe {
  std::vector<char> bytes;
  size_t begin = 0;
  bool ended = false;  // the sender closed its side
  size_t size() const { return bytes.size() - begin; }
  void take(size_t n) {
    begin += n;
    if (begin == bytes.size()) {
      bytes.clear();
      begin = 0;
    } else if (begin >= kBufferBytes) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(begin));
      begin = 0;
    }
  }
};

struct Connection {
  int client = -1;
  int server = -1;
  Pipe down;               // server to client, paced
  Pipe up;                 // client to server, held for the latency
  double upReleaseAt = 0;  // when the held request may go
  double credit = 0;       // bytes this connection may send now
  bool clientBlocked = false;
  bool serverBlocked = false;
  bool clientReadable = false;
  bool serverReadable = false;
  uint32_t clientEvents = 0;  // what epoll watches for now
  uint32_t serverEvents = 0;
};

class Shaper {
 public:
  explicit Shaper(Options options) : options_(options) {}

  int Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 256) != 0)
      return -1;
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    NonBlocking(listener_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(listener_, EPOLLIN);
    return ntohs(address.sin_port);
  }

  void Run() {
    last_ = Seconds(Clock::now());
    std::vector<epoll_event> events(256);
    for (;;) {
      const int timeout = NeedsTicks() ? 1 : 100;
      const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          Accept();
          continue;
        }
        auto found = byFd_.find(fd);
        if (found == byFd_.end())
          continue;
        Connection& c = *found->second;
        const bool in = events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
        const bool out = events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
        if (fd == c.client) {
          c.clientReadable |= in;
          c.clientBlocked &= !out;
        } else {
          c.serverReadable |= in;
          c.serverBlocked &= !out;
        }
      }
      Tick();
    }
  }

 private:
  void Watch(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0)
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  // Level-triggered: a socket is watched for reading only while its pipe has room (or
  // epoll would wake the loop at once, again and again), for writing only while blocked.
  void Rewatch(int fd, uint32_t& current, bool room, bool blocked) {
    const uint32_t wanted = (room ? EPOLLIN : 0u) | (blocked ? EPOLLOUT : 0u);
    if (wanted != current) {
      Watch(fd, wanted);
      current = wanted;
    }
  }

  void Accept() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(options_.upstreamPort));
      inet_pton(AF_INET, options_.upstreamHost.c_str(), &address.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(server);
        continue;
      }
      NonBlocking(client);
      NonBlocking(server);
      auto connection = std::make_shared<Connection>();
      connection->client = client;
      connection->server = server;
      byFd_[client] = connection;
      byFd_[server] = connection;
      connections_.push_back(connection);
      Watch(client, EPOLLIN);
      Watch(server, EPOLLIN);
      connection->clientEvents = connection->serverEvents = EPOLLIN;
    }
  }

  bool NeedsTicks() const {
    for (const auto& c : connections_)
      if (c->down.size() > 0 || c->up.size() > 0)
        return true;
    return false;
  }

  double Rate() const { return slowed_ ? options_.slowRate : options_.rate; }
  double Total() const { return slowed_ ? options_.slowTotal : options_.total; }

  // Reads what a socket has, up to the pipe's room.
  static void Fill(int fd, Pipe& pipe, bool& readable) {
    while (readable && !pipe.ended && pipe.size() < kBufferBytes) {
      char chunk[65536];
      const size_t room = std::min(sizeof chunk, kBufferBytes - pipe.size());
      const ssize_t got = read(fd, chunk, room);
      if (got > 0) {
        pipe.bytes.insert(pipe.bytes.end(), chunk, chunk + got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe.ended = true;
      } else if (errno == EAGAIN) {
        readable = false;
      }
    }
  }

  // Writes up to `most` bytes of the pipe; how many went.
  static size_t Drain(int fd, Pipe& pipe, size_t most, bool& blocked) {
    const size_t n = std::min(pipe.size(), most);
    if (n == 0)
      return 0;
    const ssize_t put = send(fd, pipe.bytes.data() + pipe.begin, n, MSG_NOSIGNAL);
    if (put < 0) {
      blocked = errno == EAGAIN || errno == EINTR;
      if (!blocked) {
        // The receiver is gone: what waits for it is dropped, which ends the connection.
        pipe.bytes.clear();
        pipe.begin = 0;
        pipe.ended = true;
      }
      return 0;
    }
    pipe.take(static_cast<size_t>(put));
    blocked = static_cast<size_t>(put) < n;
    return static_cast<size_t>(put);
  }

  void Tick() {
    const double now = Seconds(Clock::now());
    const double dt = std::max(0.0, now - last_);
    last_ = now;
    if (Total() > 0)
      totalCredit_ = std::min(totalCredit_ + Total() * dt, Total() * kDepthSeconds);

    // Round robin from a moving start, so no connection is always first to the shared credit.
    const size_t count = connections_.size();
    for (size_t k = 0; k < count; ++k) {
      Connection& c = *connections_[(turn_ + k) % count];
      // Requests: held for the latency from when they arrive into an empty pipe.
      const bool upWasEmpty = c.up.size() == 0;
      Fill(c.client, c.up, c.clientReadable);
      if (upWasEmpty && c.up.size() > 0)
        c.upReleaseAt = now + options_.latencySeconds;
      if (c.up.size() > 0 && now >= c.upReleaseAt && !c.serverBlocked)
        Drain(c.server, c.up, c.up.size(), c.serverBlocked);

      // Answers: credit only while bytes wait, so idle time buys no burst.
      const bool downWasEmpty = c.down.size() == 0;
      if (downWasEmpty)
        c.credit = 0;
      else if (Rate() > 0)
        c.credit = std::min(c.credit + Rate() * dt, Rate() * kDepthSeconds);
      Fill(c.server, c.down, c.serverReadable);
      if (c.down.size() > 0 && !c.clientBlocked) {
        double allowed = static_cast<double>(c.down.size());
        if (Rate() > 0)
          allowed = std::min(allowed, c.credit);
        if (Total() > 0)
          allowed = std::min(allowed, totalCredit_);
        // Whole quanta (a millisecond's worth), unless that is the rest of what waits: a
        // wake-up for every few bytes would cost more than the pacing is worth.
        const double cap = std::min(Rate() > 0 ? Rate() : 1e18, Total() > 0 ? Total() : 1e18);
        const double quantum = std::max(1024.0, cap / 1000);
        if (allowed < quantum && allowed < static_cast<double>(c.down.size()))
          allowed = 0;
        const size_t sent = Drain(c.client, c.down, static_cast<size_t>(allowed), c.clientBlocked);
        if (Rate() > 0)
          c.credit -= static_cast<double>(sent);
        if (Total() > 0)
          totalCredit_ -= static_cast<double>(sent);
        forwarded_ += sent;
        if (options_.slowAfter > 0 && forwarded_ >= options_.slowAfter)
          slowed_ = true;
      }
      // The server is read again once half the pipe is free, so the loop moves its bytes
      // in large reads instead of waking whenever the client took a few.
      Rewatch(c.client, c.clientEvents, c.up.size() < kBufferBytes && !c.up.ended, c.clientBlocked);
      Rewatch(c.server, c.serverEvents, c.down.size() <= kBufferBytes / 2 && !c.down.ended,
              c.serverBlocked);
    }
    turn_ = count ? (turn_ + 1) % count : 0;

    // A side that closed ends the connection once what it sent is delivered.
    for (size_t i = 0; i < connections_.size();) {
      Connection& c = *connections_[i];
      const bool done = (c.down.ended && c.down.size() == 0) ||
                        (c.up.ended && c.up.size() == 0 && !c.down.size());
      if (!done) {
        ++i;
        continue;
      }
      byFd_.erase(c.client);
      byFd_.erase(c.server);
      close(c.client);
      close(c.server);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  Options options_;
  int listener_ = -1;
  int epoll_ = -1;
  double last_ = 0;
  double totalCredit_ = 0;
  uint64_t forwarded_ = 0;
  bool slowed_ = false;
  size_t turn_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<int, std::shared_ptr<Connection>> byFd_;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--upstream") {
      const std::string text = value;
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos)
        return false;
      options.upstreamHost = text.substr(0, colon);
      options.upstreamPort = std::atoi(text.c_str() + colon + 1);
    } else if (name == "--rate") {
      options.rate = std::strtod(value, nullptr);
    } else if (name == "--total") {
      options.total = std::strtod(value, nullptr);
    } else if (name == "--latency-ms") {
      options.latencySeconds = std::strtod(value, nullptr) / 1000;
    } else if (name == "--slow-after") {
      options.slowAfter = std::strtoull(value, nullptr, 10);
    } else if (name == "--slow-rate") {
      options.slowRate = std::strtod(value, nullptr);
    } else if (name == "--slow-total") {
      options.slowTotal = std::strtod(value, nullptr);
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && options.upstreamPort > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --upstream HOST:PORT [--rate BPS] [--total BPS] [--latency-ms MS] "
                 "[--slow-after BYTES --slow-rate BPS --slow-total BPS]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Shaper shaper(options);
  const int port = shaper.Listen();
  if (port < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  shaper.Run();
}
