#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/elevation.h"
#include "nelvoutils/native_library.h"

// The record the messaging library sends and delivers; its layout is the
// library's.
struct TrellanMessage {
  const char* name;    // the suite message name
  const char* data;    // the payload, "" when there is none (never null)
  const char* target;  // the endpoint, "KRDS" (the desktop service's common services)
  const char* fourth;  // always ""
  uint8_t flag;        // always 0
  uint8_t padding[7];
};
static_assert(sizeof(TrellanMessage) == 40);
static_assert(offsetof(TrellanMessage, name) == 0);
static_assert(offsetof(TrellanMessage, data) == 8);
static_assert(offsetof(TrellanMessage, target) == 16);
static_assert(offsetof(TrellanMessage, fourth) == 24);
static_assert(offsetof(TrellanMessage, flag) == 32);

// The run's use of the maker's messaging library (trellan), through which the
// parent talks to the desktop service: it loads the library from the maker's
// common desktop folder ("SKLN/TrellanWrapper.dylib"), registers the client
// "VDDI" with the installer's log hook, sends suite messages to the service's
// endpoint and routes the four it takes, by exact name, to the launcher, the
// product installation and the asynchronous products. Owned by the
// application context; the workflow state LAUNCH_TDS initialises it.
//
// Threads: `initialize` runs on the workflow thread, `close` and the
// destructor at the teardown; sends come from the workflow thread, the
// library's delivery thread and the product installation's waits, and the
// library's thread calls the handlers. `closeTrellan` runs once, by `close`
// (which the teardown calls before any handler's object goes, so no callback
// follows) or else by the destructor, always before the library is unloaded;
// nothing is sent once it ran.
class TrellanWrapperHelper : public ITrellanWrapperHelper {
 public:
  using LogFunction = int (*)(int, const char*, const char*, const char*, const char*, const char*,
                              ...);
  using ReceiveFunction = void (*)(TrellanMessage*);
  using InitializeFunction = int32_t (*)(LogFunction, const char*, ReceiveFunction);
  using CloseFunction = void (*)();
  using SendFunction = void (*)(TrellanMessage*);

  TrellanWrapperHelper() = default;
  // Closes the framework when `close` did not, then unloads the library.
  ~TrellanWrapperHelper() override;

  // Loads the library and registers the client; true when initialised (also
  // when it was already).
  bool initialize() override;
  void close() override;
  void sendTrellanMessage(const std::string& name, const std::string& data) override;
  // The receive function handed to the library.
  static void onTrellanMessage(TrellanMessage* message);

  // The library's path: known folder 35 + "SKLN/TrellanWrapper.dylib".
  static std::string libraryPath();
  bool isInitialized() const { return initialized.load(); }
  bool isLoaded() const { return library_.isLoaded(); }

 private:
  void closeOnce();

  NativeLibrary library_;
  InitializeFunction initializeTrellan = nullptr;
  CloseFunction closeTrellan = nullptr;
  std::atomic<SendFunction> sendMessage{nullptr};
  std::atomic<bool> initialized{false};
  std::atomic<bool> closed_{false};
};
