#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nelvoutils/named_lock.h"
#include "signin/controller/kvl_api_manager.h"

namespace talvo::kvl {
struct KvlAppLibConfig;
}  // namespace talvo::kvl
namespace talvo::kvlcontroller {
class KvlController;
}  // namespace talvo::kvlcontroller

// The installer's one door into the sign-in library, owned by the run's
// `UserProfile` (its only caller). It configures the library, makes the
// sign-in controller, and turns the controller's requests, which answer later
// through callbacks carrying a request id, into blocking calls with fixed
// time-outs (nominal, through the timing object) on the named waits of its
// `KVLApiManager`. Every failure is also sent as an ingest error event.
//
// Until `initializeKvlWrapper` has succeeded there is no controller: only
// `getNetorkCheckState` and the workflow map answer; the other operations fail
// at once (error text "not-initialized" where they have one).
//
// Threads: callers are the workflow thread and the page handlers. The three
// callbacks are plain functions the controller calls on its request tasks,
// with its profile lock held; they find the wrapper through the installed
// application context's `UserProfile` and touch only the wait table, the
// workflow map and the network-check word. Shutting the wrapper down (also
// the first step of its destruction) wakes every pending wait (which then
// fails) and waits until no caller is inside an operation before it frees the
// configuration and the controller (which joins the library's tasks); the wait
// table goes with the wrapper.
class KVLWrapper {
 public:
  // API names of the waits, as the wait table and the error events carry them.
  static constexpr char kInitializeProfile[] = "InitializeProfile";
  static constexpr char kGetPELKURL[] = "GetPELKURL";
  static constexpr char kGetQISProfile[] = "GetQISProfile";
  static constexpr char kStoreDeviceToken[] = "StoreDeviceToken";
  // Nominal time-outs of the waits.
  static constexpr int64_t kReadyWaitMs = 60000;
  static constexpr int64_t kPageWaitMs = 60000;
  static constexpr int64_t kProfileWaitMs = 200000;
  static constexpr int64_t kDeviceTokenWaitMs = 200000;

  KVLWrapper();
  // Shuts down first.
  ~KVLWrapper();
  KVLWrapper(const KVLWrapper&) = delete;
  KVLWrapper& operator=(const KVLWrapper&) = delete;

  // Configures the library for the installer (the environment by the run's
  // configuration, its intercept origin as the sign-in redirect address),
  // registers the ready wait, makes the controller, hands it the two standing
  // callbacks and starts it with the recurring sign-in check. Once per
  // process; a second call only logs and answers true.
  bool initializeKvlWrapper(const std::string& clientId, const std::string& clientSecret,
                            const std::string& scope);
  bool initKvlAppLibConfig(const std::string& clientId, const std::string& clientSecret,
                           const std::string& scope);
  // Wakes every pending wait (which then fails), waits until no caller is
  // inside an operation, then frees the configuration and the controller,
  // which joins the library's tasks: no callback runs once it returns, and
  // every later operation fails as before initialisation. Idempotent.
  void shutdown();
  // Waits (60 s nominal) for the library's first profile or workflow after
  // initialisation; later calls answer true at once. False only when that
  // first wait timed out.
  bool waitForKVLReadyCB();
  // 1 once asked and no problem was reported, 2 proxy authentication needed,
  // 3 offline; never back to 1.
  int32_t getNetorkCheckState();
  // The sign-in page's address, from a sign-in the controller starts.
  bool _getPELKURL(std::string& url, std::string& errorText);
  bool parseWorkflowResultForPELK(const std::string& workflowText, std::string& url,
                                  std::string& errorText);
  // Hands the library the device token the sign-in page's redirect carried, as
  // its own browser would, and waits for the sign-in to end in a profile. The
  // token the library holds already answers true at once.
  bool storeDeviceToken(const std::string& deviceToken, std::string& errorText);
  // The identity service's token response for the signed-in user (JSON with
  // "access_token" and the user's members), from a forced token refresh.
  bool getQISProfile(std::string& profileText, std::string& errorText);
  bool getQISDeviceID(std::string& deviceId);
  bool getProxyCredentials(std::string& user, std::string& password);
  bool setProxyCredentials(const std::string& user, const std::string& password, bool saveOnDisk);
  bool getUserGuid(std::string& guid);
  bool isDeviceTokenPresent();
  // Only number 0 is used: the last sign-in page the controller delivered
  // while its address was awaited.
  std::string getWorkflowresultFromMap(int32_t number);
  bool addWorkflowresultToMap(int32_t number, const std::string& text);

  // The controller's callbacks. A profile answer signals the device token's
  // wait only when it answers the sign-in whose page was handed out, and the
  // ready wait only when it answers another request: neither wait takes the
  // other's signal.
  static void _ProfileReadyCallback(uint64_t requestId);
  static void _WorkflowReadyCallback(uint64_t requestId);
  static void GetQisAccessToken_profileNotifier(uint64_t requestId);

  // Tests only: the controller, null before initialisation; the request of
  // the last sign-in page handed out (0: none).
  talvo::kvlcontroller::KvlController* controllerForTesting() { return liveController_.load(); }
  uint64_t signInRequestForTesting() const { return signInRequest_.load(); }
  KVLApiManager& apiManagerForTesting() { return *apiManager_; }

 private:
  // One caller's stay inside an operation; false once the wrapper is going.
  class Call;
  // The wrapper the callbacks serve: the installed context's profile's.
  static KVLWrapper* ofRun();
  // A sign-in has begun, so the ready wait's step is behind the run: a ready
  // wait nobody took (a run that skips that step) is cleared, or it would
  // take the sign-in's profile answer.
  void passReadyWait(const char* caller);

  std::unique_ptr<talvo::kvl::KvlAppLibConfig> config_;
  std::unique_ptr<talvo::kvlcontroller::KvlController> controller_;
  // What the callbacks and callers read; null before the controller is made
  // and from the start of its destruction.
  std::atomic<talvo::kvlcontroller::KvlController*> liveController_{nullptr};
  std::unique_ptr<KVLApiManager> apiManager_;
  std::map<int32_t, std::string> workflowResults_;
  NamedLock workflowLock_;  // unnamed: a plain mutex guarding workflowResults_
  std::atomic<int32_t> networkCheckState_{0};
  // The controller's request behind the sign-in page last handed out: its
  // profile answer, after the device token is stored, ends that wait.
  std::atomic<uint64_t> signInRequest_{0};

  std::mutex callsLock_;
  std::condition_variable callsLeft_;
  int32_t calls_ = 0;  // callers inside an operation
  bool closing_ = false;
};

// Logs the failure at Error and sends it as an ingest error event: "Boot
// Strap", "error", code 705, the sign-in component's name, the description
// "<apiName>:<code>:<description>" and EventField::kValue (also when empty).
void sendKVLErrorEvent(const std::string& apiName, int32_t code, const std::string& description,
                       const std::string& value);
