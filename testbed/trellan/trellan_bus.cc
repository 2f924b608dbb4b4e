/*
 * Runs a line-based JSON message hub on one background thread that polls a wake pipe, the
 * listening socket and the connected clients. Bytes read are cut into lines; a line either names
 * its connection or is recorded and then forwarded to the client it addresses. Callers on other
 * threads share the names and the record under one mutex, and a condition variable wakes those
 * waiting for either to change.
 */
#include "testbed/trellan/trellan_bus.h"

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace testbed {
namespace {

// Empty indentation keeps the object on one line, so the added newline can mark where it ends.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

TrellanBus::TrellanBus(std::string socketPath) : path_(std::move(socketPath)) {
  sockaddr_un address{};
  // The path must leave room for its terminating null. An early return leaves listener_ at -1 and
  // no thread started, which listening() reports as false.
  if (path_.size() >= sizeof address.sun_path || ::pipe2(wake_, O_CLOEXEC) != 0)
    return;
  ::unlink(path_.c_str());
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  // The desktop programs' doubles run as the console user.
  ::chmod(path_.c_str(), 0777);
  listener_ = fd;
  thread_ = std::thread(&TrellanBus::run, this);
}

TrellanBus::~TrellanBus() {
  // Not joinable when the constructor returned early. Once joined, nothing else changes names_, so
  // the loop below takes no lock.
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (const auto& [fd, name] : names_)
    ::close(fd);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0)
      ::close(fd);
  }
}

void TrellanBus::run() {
  while (true) {
    // Rebuilt each round, so a client accepted now is first polled in the next one. Slots 0 and 1
    // are fixed; clients start at 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    {
      std::lock_guard hold(mutex_);
      for (const auto& [fd, name] : names_)
        fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    if (fds[0].revents != 0)
      return;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        std::lock_guard hold(mutex_);
        names_[client] = "";
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        std::lock_guard hold(mutex_);
        names_.erase(fds[i].fd);
        pending_.erase(fds[i].fd);
        ::close(fds[i].fd);
        changed_.notify_all();
        continue;
      }
      // A read may end mid-line: after {"to":"a"}\n{"na the first object is handled and {"na stays
      // here until the next read completes it.
      std::string& pending = pending_[fds[i].fd];
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        handleLine(fds[i].fd, line);
      }
    }
  }
}

void TrellanBus::handleLine(int fd, const std::string& line) {
  Json::Value entry;
  std::istringstream in(line);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &entry, nullptr) || !entry.isObject())
    return;
  if (entry.isMember("hello")) {
    std::lock_guard hold(mutex_);
    names_[fd] = entry["hello"].asString();
    changed_.notify_all();
    return;
  }
  Message message;
  {
    std::lock_guard hold(mutex_);
    message.from = names_[fd];
  }
  message.to = entry["to"].asString();
  message.name = entry["name"].asString();
  message.data = entry["data"].asString();
  message.fourth = entry["fourth"].asString();
  // -1 tells an absent flag from one sent as 0.
  message.flag = entry.isMember("flag") ? entry["flag"].asInt() : -1;
  {
    // Recorded before delivery, so a message to an absent client still counts. The lock ends here
    // because Deliver takes mutex_ itself.
    std::lock_guard hold(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  Deliver(message.to, message.name, message.data, message.from);
}

bool TrellanBus::write(int fd, const std::string& text) {
  // Held for the whole text, so lines sent by the bus's thread and by a test cannot interleave.
  // send may accept only part, hence the loop.
  std::lock_guard hold(writeMutex_);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TrellanBus::Deliver(const std::string& to, const std::string& name, const std::string& data,
                         const std::string& from) {
  int target = -1;
  {
    std::lock_guard hold(mutex_);
    // If several connections share a name, the highest descriptor wins, as the map is ordered by
    // it.
    for (const auto& [fd, client] : names_) {
      if (client == to)
        target = fd;
    }
  }
  if (target < 0)
    return false;
  Json::Value entry;
  entry["from"] = from;
  entry["name"] = name;
  entry["data"] = data;
  return write(target, Compact(entry));
}

std::vector<TrellanBus::Message> TrellanBus::Messages() const {
  std::lock_guard hold(mutex_);
  return messages_;
}

std::vector<TrellanBus::Message> TrellanBus::Messages(const std::string& name) const {
  std::vector<Message> found;
  for (const Message& message : Messages()) {
    if (message.name == name)
      found.push_back(message);
  }
  return found;
}

bool TrellanBus::WaitForMessage(const std::string& name, size_t count,
                                std::chrono::milliseconds bound) const {
  std::unique_lock hold(mutex_);
  // The condition is tested before sleeping, so messages already recorded count; on timeout its
  // final value is returned.
  return changed_.wait_for(hold, bound, [&] {
    size_t n = 0;
    for (const Message& message : messages_)
      n += message.name == name ? 1 : 0;
    return n >= count;
  });
}

bool TrellanBus::WaitForClient(const std::string& name, bool connected,
                               std::chrono::milliseconds bound) const {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, bound, [&] {
    bool found = false;
    for (const auto& [fd, client] : names_)
      found = found || client == name;
    return found == connected;
  });
}

}  // namespace testbed
