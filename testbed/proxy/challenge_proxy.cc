#include "testbed/proxy/challenge_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "testbed/server/testbed_base64.h"

namespace testbed {
namespace {

// Checked before each read, so ReadHead may take in up to one 4096-byte chunk more than this
// before it gives up.
constexpr size_t kMaxHead = 64 * 1024;

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rest;  // bytes read past the head

  // Names match without regard to case, the first of several duplicates wins, and an absent header
  // looks the same as an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0)
        return value;
    return "";
  }
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a plain failure; SIGPIPE would by default end the whole test process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request head; `buffer` carries bytes between requests on one connection.
std::optional<Head> ReadHead(int fd, std::string& buffer) {
  size_t end;
  // Searches the whole buffer each time, so a blank line split between two reads is found, and a
  // head left over from the previous request is used without another recv.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead)
      return std::nullopt;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  Head head;
  const std::string text = buffer.substr(0, end);
  // These bytes may be a body, early tunnel data or the next request, so the caller has to pass
  // them on: `buffer` is emptied here.
  head.rest = buffer.substr(end + 4);
  buffer.clear();
  size_t line_end = text.find("\r\n");
  const std::string request_line = text.substr(0, line_end);
  // The first and last spaces delimit the target; when they are the same one, a part of the
  // request line is missing.
  const size_t s1 = request_line.find(' ');
  const size_t s2 = request_line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1)
    return std::nullopt;
  head.method = request_line.substr(0, s1);
  head.target = request_line.substr(s1 + 1, s2 - s1 - 1);
  head.version = request_line.substr(s2 + 1);
  // Each pass starts at the CRLF that ended the line before. The text stops short of the blank
  // line, so the last header finds no CRLF and ends the loop.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    const std::string line =
        text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const size_t value_start = line.find_first_not_of(' ', colon + 1);
    head.headers.emplace_back(line.substr(0, colon),
                              value_start == std::string::npos ? "" : line.substr(value_start));
  }
  return head;
}

// Reads and drops the request body of a challenged request, so the connection can go on.
bool SkipBody(int fd, Head& head, std::string& buffer) {
  const std::string length_text = head.header("Content-Length");
  if (length_text.size() > 12 || length_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  // The read that completed the head may already have brought part or all of the body.
  buffer = std::move(head.rest);
  while (buffer.size() < length) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // With a length of 5 and 8 bytes buffered, the 3 that remain begin the next request, where
  // ReadHead looks first.
  buffer.erase(0, length);
  return true;
}

// "host:port" of a loopback origin, or nothing.
std::optional<int> LoopbackPort(const std::string& authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  const std::string host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost")
    return std::nullopt;
  const std::string port = authority.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(port);
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Each line in `extra_headers` must bring its own CRLF. The zero length tells the client where the
// answer ends, so it can send its next request on the same connection.
std::string Answer(int status, const std::string& reason, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
         "Content-Length: 0\r\n\r\n";
}

}  // namespace

ChallengeProxy::ChallengeProxy(ChallengeProxyOptions options) : options_(std::move(options)) {}

// A std::thread destroyed while joinable ends the process, so the threads are joined here. After
// an earlier Stop this finds nothing left to do.
ChallengeProxy::~ChallengeProxy() {
  Stop();
}

void ChallengeProxy::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, and getsockname reads back which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("the challenging proxy cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ChallengeProxy::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the threads are woken: from here on AcceptLoop closes what it accepts and Track
    // refuses new origins.
    stopping_ = true;
    // Wakes every blocked accept, recv and poll; the threads close their own descriptors.
    for (int fd : open_fds_)
      shutdown(fd, SHUT_RDWR);
  }
  // Only shut down here, and closed after the joins, so the descriptor's number cannot be reused
  // while AcceptLoop may still call accept4 on it.
  if (listener_ >= 0)
    shutdown(listener_, SHUT_RDWR);
  // Joined before the connection threads, because once it has ended nothing adds to
  // `connections_`.
  if (acceptor_.joinable())
    acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The list is taken under the lock but joined without it: Serve needs the mutex in Untrack to
    // finish, so holding it would deadlock.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& thread : connections)
    thread.join();
  if (listener_ >= 0)
    close(listener_);
  listener_ = -1;
}

std::vector<ProxyRequest> ChallengeProxy::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// On false the descriptor still belongs to the caller, who must close it.
bool ChallengeProxy::Track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_)
    return false;
  open_fds_.insert(fd);
  return true;
}

// Closes under the lock, so Stop never shuts down a number that was already closed and given to
// something else.
void ChallengeProxy::Untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  close(fd);
}

void ChallengeProxy::AcceptLoop() {
  while (true) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return;
    // Held over both insertions, so Stop sees a connection's descriptor together with its thread
    // or neither.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(client);
      return;
    }
    open_fds_.insert(client);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

// Loops only after a 407; a request let through is the last on its connection. Each way out of the
// loop reaches the Untrack at the end, which closes the client.
void ChallengeProxy::Serve(int client) {
  std::string buffer;
  while (true) {
    std::optional<Head> head = ReadHead(client, buffer);
    if (!head)
      break;
    ProxyRequest request;
    request.method = head->method;
    request.target = head->target;
    request.proxy_authorization = head->header("Proxy-Authorization");
    const std::string& credentials = request.proxy_authorization;
    std::string challenge;
    if (options_.scheme == ProxyScheme::kBasic) {
      challenge = "Basic realm=\"testbed\"";
      if (strncasecmp(credentials.c_str(), "Basic ", 6) == 0) {
        // The decoded text is compared whole, as "user:password"; text that does not decode leaves
        // the request refused.
        auto account = Base64Decode(credentials.substr(6));
        request.accepted = account && *account == options_.user + ":" + options_.password;
      }
    } else {
      challenge = "NTLM";
      if (strncasecmp(credentials.c_str(), "NTLM ", 5) == 0) {
        const std::string message = Base64Decode(credentials.substr(5)).value_or("");
        // Each message is judged by itself: type 1 earns a type-2 challenge, type 3 is checked for
        // its names, and anything else gets a bare "NTLM" that invites the client to begin.
        request.ntlm_type = NtlmMessageType(message);
        if (request.ntlm_type == 1)
          challenge = "NTLM " + Base64Encode(MakeNtlmChallenge(0x0123456789abcdefULL));
        if (request.ntlm_type == 3) {
          request.ntlm = DecodeNtlmAuthenticate(message);
          request.accepted =
              request.ntlm && (options_.user.empty() || (request.ntlm->user == options_.user &&
                                                         request.ntlm->domain == options_.domain));
        }
      }
    }
    // Comes after the scheme's checks, so the record still holds the decoded message and only the
    // verdict changes.
    if (options_.always_challenge)
      request.accepted = false;
    {
      // Recorded before anything is answered, so a client that has its response can count on
      // finding the request in Requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!request.accepted) {
      // The body has to go first, or ReadHead would take its bytes for the next request.
      if (!SkipBody(client, *head, buffer) ||
          !SendAll(client, Answer(407, "Proxy Authentication Required",
                                  "Proxy-Authenticate: " + challenge +
                                      "\r\nProxy-Connection: keep-alive\r\n")))
        break;
      continue;
    }

    // Let through: reach the loopback origin and relay until either side closes.
    std::string authority = head->target;
    std::string origin_form;
    if (head->method != "CONNECT") {
      const size_t scheme_end = authority.find("://");
      if (scheme_end == std::string::npos) {
        SendAll(client, Answer(400, "Bad Request", ""));
        break;
      }
      authority = authority.substr(scheme_end + 3);
      const size_t slash = authority.find('/');
      origin_form = slash == std::string::npos ? "/" : authority.substr(slash);
      authority = authority.substr(0, slash);
      if (authority.find(':') == std::string::npos)
        authority += ":80";
    }
    const std::optional<int> port = LoopbackPort(authority);
    // No port means the target is not a loopback origin (403); a port with a failed connect means
    // nothing answered there (502).
    const int origin = port ? ConnectLoopback(*port) : -1;
    if (origin < 0) {
      SendAll(client, Answer(port ? 502 : 403, port ? "Bad Gateway" : "Forbidden", ""));
      break;
    }
    if (!Track(origin)) {
      close(origin);
      break;
    }
    bool ok;
    if (head->method == "CONNECT") {
      // The 200 must precede any byte from the origin. What the client sent right behind its
      // CONNECT is already tunnel data.
      ok = SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
           SendAll(origin, head->rest);
    } else {
      std::string forwarded = head->method + " " + origin_form + " " + head->version + "\r\n";
      // Drops the headers meant for the proxy alone. "Connection: close" makes the origin end the
      // connection after its response, which is what ends Relay.
      for (const auto& [name, value] : head->headers) {
        if (strcasecmp(name.c_str(), "Proxy-Authorization") != 0 &&
            strcasecmp(name.c_str(), "Proxy-Connection") != 0 &&
            strcasecmp(name.c_str(), "Connection") != 0)
          forwarded += name + ": " + value + "\r\n";
      }
      forwarded += "Connection: close\r\n\r\n" + head->rest;
      ok = SendAll(origin, forwarded);
    }
    if (ok)
      Relay(client, origin);
    Untrack(origin);
    break;
  }
  Untrack(client);
}

// Waits without a time limit and closes neither descriptor; Stop's shutdown makes recv return 0,
// which ends it.
void ChallengeProxy::Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[16 * 1024];
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count too: the recv below then reports them. The end of either side
      // ends both directions.
      if (fds[i].revents == 0)
        continue;
      const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, std::string(chunk, static_cast<size_t>(n))))
        return;
    }
  }
}

}  // namespace testbed
