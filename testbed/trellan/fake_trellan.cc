// A stand-in for the maker's messaging wrapper library: it exports the
// library's three functions and joins the testbed's message bus
// (testbed/trellan/trellan_bus.h) on the Unix-domain socket that
// VANDRY_FAKE_TRELLAN_BUS names. What is sent goes to the bus with every field
// of the record; what the bus delivers for this client reaches the receive
// function on a thread of the library's own, which `closeTrellan` ends before
// it returns. Each call is appended as a line to the file that
// VANDRY_FAKE_TRELLAN_CALLS names, if set, and a successful start logs one
// line through the log function it was given.
//
// Built three times: as it is, without `sendMessage`
// (VANDRY_FAKE_TRELLAN_WITHOUT_SEND), and with an `initializeTrellan` that
// fails (VANDRY_FAKE_TRELLAN_INIT_FAILS).

#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "testbed/trellan/bus_client.h"

namespace {

struct Message {
  const char* name;
  const char* data;
  const char* target;
  const char* fourth;
  uint8_t flag;
  uint8_t padding[7];
};

using LogFunction = int (*)(int, const char*, const char*, const char*, const char*, const char*,
                            ...);
using ReceiveFunction = void (*)(Message*);

std::mutex g_mutex;  // the connection and the calls file
int g_socket = -1;
std::thread g_reader;

void AppendCall(const std::string& line) {
  const char* path = std::getenv("VANDRY_FAKE_TRELLAN_CALLS");
  if (path == nullptr)
    return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// Hands each message the bus delivers to the receive function until the
// connection ends.
[[maybe_unused]] void Deliver(int fd, ReceiveFunction receive) {
  testbed::bus::Reader reader(fd);
  Json::Value entry;
  while (reader.next(entry)) {
    const std::string name = entry["name"].asString();
    const std::string data = entry["data"].asString();
    Message message{};
    message.name = name.c_str();
    message.data = data.c_str();
    message.target = "";
    message.fourth = "";
    receive(&message);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t initializeTrellan(LogFunction log,
                                                                 const char* client,
                                                                 ReceiveFunction receive) {
  std::lock_guard hold(g_mutex);
  const std::string name = client != nullptr ? client : "";
  AppendCall("initializeTrellan " + name);
#ifdef VANDRY_FAKE_TRELLAN_INIT_FAILS
  (void)log;
  (void)receive;
  return 7;
#else
  if (g_socket >= 0)
    return 0;
  const char* bus = std::getenv("VANDRY_FAKE_TRELLAN_BUS");
  const int fd = testbed::bus::Join(bus != nullptr ? bus : "", name);
  if (fd < 0 || receive == nullptr)
    return 2;
  g_socket = fd;
  g_reader = std::thread(Deliver, fd, receive);
  if (log != nullptr)
    log(30, "Trellan", "TrellanWrapper", "", "", "client %s joined the bus", name.c_str());
  return 0;
#endif
}

__attribute__((visibility("default"))) void closeTrellan() {
  std::thread reader;
  {
    std::lock_guard hold(g_mutex);
    AppendCall("closeTrellan");
    if (g_socket >= 0)
      ::shutdown(g_socket, SHUT_RDWR);  // ends the reader's read
    reader = std::move(g_reader);
  }
  // Outside the lock: a handler on the reader may still be sending.
  if (reader.joinable())
    reader.join();
  std::lock_guard hold(g_mutex);
  if (g_socket >= 0)
    ::close(g_socket);
  g_socket = -1;
}

#ifndef VANDRY_FAKE_TRELLAN_WITHOUT_SEND
__attribute__((visibility("default"))) void sendMessage(Message* message) {
  std::lock_guard hold(g_mutex);
  if (message == nullptr)
    return;
  AppendCall(std::string("sendMessage ") + (message->name ? message->name : "<null>"));
  if (g_socket < 0)
    return;
  Json::Value entry;
  entry["name"] = message->name ? message->name : "<null>";
  entry["data"] = message->data ? message->data : "<null>";
  entry["to"] = message->target ? message->target : "<null>";
  entry["fourth"] = message->fourth ? message->fourth : "<null>";
  entry["flag"] = static_cast<int>(message->flag);
  testbed::bus::WriteAll(g_socket, testbed::bus::Line(entry));
}
#endif

}  // extern "C"
