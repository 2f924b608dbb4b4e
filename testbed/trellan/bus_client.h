#pragma once

#include <json/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

// One connection to the testbed's message bus (trellan_bus.h), header-only for
// the doubles that join it: the messaging library's double and the desktop
// programs' double. One JSON object a line each way.
namespace testbed::bus {

// Connects and names the client; -1 when the bus cannot be reached.
inline int Join(const std::string& path, const std::string& client);

inline std::string Line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

inline bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline int Join(const std::string& path, const std::string& client) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  Json::Value hello;
  hello["hello"] = client;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !WriteAll(fd, Line(hello))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one message to `to`.
inline bool Send(int fd, const std::string& to, const std::string& name, const std::string& data) {
  Json::Value entry;
  entry["to"] = to;
  entry["name"] = name;
  entry["data"] = data;
  return WriteAll(fd, Line(entry));
}

// Reads whole lines as JSON objects.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next object; false when the connection ended.
  bool next(Json::Value& entry) {
    while (true) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::istringstream in(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        if (Json::parseFromStream(Json::CharReaderBuilder(), in, &entry, nullptr) &&
            entry.isObject())
          return true;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace testbed::bus
