#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

// A small message bus for the messaging library's double
// (testbed/trellan/fake_trellan.cc) and the desktop programs' double: clients
// connect to a Unix-domain socket, name themselves in their first line
// ({"hello": NAME}) and then send one JSON object a line ({"to", "name",
// "data", and the record's other fields}); the bus records every message and
// hands each to the client it names as {"from", "name", "data"}. A test may
// deliver messages itself, as a client would.
class TrellanBus {
 public:
  struct Message {
    std::string from, to, name, data, fourth;
    int flag = -1;
  };

  // Listens on `socketPath` (made anew; short enough for a socket address).
  explicit TrellanBus(std::string socketPath);
  // Closes every connection and joins the bus's thread.
  ~TrellanBus();
  TrellanBus(const TrellanBus&) = delete;
  TrellanBus& operator=(const TrellanBus&) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string& path() const { return path_; }

  // Every message the clients sent, in order.
  std::vector<Message> Messages() const;
  std::vector<Message> Messages(const std::string& name) const;
  // Waits (real time) until `count` messages of that name were sent.
  bool WaitForMessage(const std::string& name, size_t count = 1,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // Waits until a client of that name is connected (or, with `connected`
  // false, until none is).
  bool WaitForClient(const std::string& name, bool connected = true,
                     std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // Hands a message to the client `to` as from `from`; false when no such
  // client is connected.
  bool Deliver(const std::string& to, const std::string& name, const std::string& data,
               const std::string& from = "test");

 private:
  void run();
  void handleLine(int fd, const std::string& line);
  bool write(int fd, const std::string& text);

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int, std::string> names_;    // connection -> client name ("" before hello)
  std::map<int, std::string> pending_;  // connection -> bytes of an unfinished line
  std::vector<Message> messages_;
  std::mutex writeMutex_;
};

}  // namespace testbed
