/*
 * Loads the messaging library at run time, looks up its three functions and then registers the
 * client with a receive callback. Outgoing messages are refused until that registration has
 * succeeded and again once the library has been closed. Incoming ones arrive in the static
 * callback, which finds its handlers through the application context because it has no object of
 * its own. Closing is guarded by an atomic flag, and the library must stay loaded until the close
 * has run.
 */
#include "elevation/trellan_wrapper_helper.h"

#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"

namespace {

constexpr const char* kClass = "TrellanWrapperHelper";
constexpr const char* kLibraryName = "TrellanWrapper.dylib";
constexpr const char* kClientName = "VDDI";
constexpr const char* kEndpoint = "KRDS";

constexpr const char* kDeploymentEvent = "trellan.SuiteMessage.any.tvdc.app.ProductDeploymentEvent";
constexpr const char* kAppsLoaded = "trellan.SuiteMessage.any.tvdc.app.AppsUILoaded";
constexpr const char* kRegistrationAck = "trellan.SuiteMessage.tvdc.apps.registrationAck";
constexpr const char* kStatus = "trellan.SuiteMessage.tvdc.apps.status";

}  // namespace

TrellanWrapperHelper::~TrellanWrapperHelper() {
  // The close function is code inside the library, so it has to run before the unload. It does
  // nothing when `close` already ran or the symbol was never found.
  closeOnce();
  library_.unload();
}

std::string TrellanWrapperHelper::libraryPath() {
  std::string path;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kDesktopCommonFolder, path))
    return "";
  NelvoUtils::FileUtils::AppendPathComponent(path, "SKLN");
  NelvoUtils::FileUtils::AppendPathComponent(path, kLibraryName);
  return path;
}

bool TrellanWrapperHelper::initialize() {
  InstallerLog(nelvo::kLogDebug, kClass, "initialize TrellanWrapper");
  // Only a complete success sets this flag, so a failed attempt can be repeated and goes through
  // the load and the lookups again.
  if (initialized.load()) {
    InstallerLog(nelvo::kLogDebug, kClass, "Already initialized. return");
    return true;
  }
  if (!library_.load(libraryPath())) {
    const std::string error = library_.lastError();
    if (!error.empty())
      InstallerLog(nelvo::kLogWarn, kClass, "Could not load library %s : Error : %s", kLibraryName,
                   error.c_str());
    return false;
  }
  initializeTrellan = reinterpret_cast<InitializeFunction>(library_.getSymbol("initializeTrellan"));
  if (initializeTrellan == nullptr) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Could not get handle to %s lib function initializeTrellan() !", kLibraryName);
    return false;
  }
  closeTrellan = reinterpret_cast<CloseFunction>(library_.getSymbol("closeTrellan"));
  if (closeTrellan == nullptr) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Could not get handle to %s lib function closeTrellan() !", kLibraryName);
    return false;
  }
  auto send = reinterpret_cast<SendFunction>(library_.getSymbol("sendMessage"));
  // Stored even when the lookup failed: the null is what `sendTrellanMessage` tests.
  sendMessage.store(send);
  if (send == nullptr) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Could not get handle to %s lib function sendMessage() !", kLibraryName);
    return false;
  }
  // The installer's own hook, which the context installed: the library's lines
  // go to the installer's log.
  if (initializeTrellan(GetLogCallback(), kClientName, &TrellanWrapperHelper::onTrellanMessage) !=
      0) {
    // `closeTrellan` is already resolved here, so the destructor still calls it after a failed
    // registration.
    InstallerLog(nelvo::kLogError, kClass, "%s lib function initializeTrellan() returned error!",
                 kLibraryName);
    return false;
  }
  initialized.store(true);
  return true;
}

void TrellanWrapperHelper::closeOnce() {
  // The null test comes first, so a close before the symbol is known does not use up the flag.
  // `exchange` returns the old value: the first caller gets false and closes, a later one gets
  // true and returns.
  if (closeTrellan == nullptr || closed_.exchange(true))
    return;
  closeTrellan();
}

void TrellanWrapperHelper::close() {
  closeOnce();
}

void TrellanWrapperHelper::sendTrellanMessage(const std::string& name, const std::string& data) {
  SendFunction send = sendMessage.load();
  if (!initialized.load() || closed_.load() || send == nullptr) {
    InstallerLog(nelvo::kLogWarn, kClass, "Not sending Msg to AppsBL %s: the library is not open",
                 name.c_str());
    return;
  }
  TrellanMessage message{};
  // The record borrows the caller's strings, and it lives on this stack frame, so its pointers are
  // good only for the duration of the send.
  message.name = name.c_str();
  message.data = data.c_str();  // "" for empty data, never null
  message.target = kEndpoint;
  message.fourth = "";
  message.flag = 0;
  InstallerLog(nelvo::kLogInfo, kClass, "sending Msg to AppsBL %s", name.c_str());
  send(&message);
}

void TrellanWrapperHelper::onTrellanMessage(TrellanMessage* message) {
  if (message == nullptr)
    return;
  // A std::string must not be built from a null pointer. A null name becomes empty and so matches
  // no handler below.
  const std::string name = message->name != nullptr ? message->name : "";
  const std::string data = message->data != nullptr ? message->data : "";
  InstallerLog(nelvo::kLogTrace, kClass, "Msg received: %s  !", name.c_str());
  InstallerLog(nelvo::kLogTrace, kClass, "Msg data: %s  !", data.c_str());
  IApplicationContext* context = IApplicationContext::getInstance();
  if (context == nullptr)
    return;
  if (name == kDeploymentEvent) {
    if (IAsyncProductInstallManager* async = context->getAsyncProductInstallManager())
      async->handleDeploymentEvent(data);
  } else if (name == kAppsLoaded) {
    if (IVDDManager* vdd = context->getVDDManager())
      vdd->handleAppsLoadedMsg();
  } else if (name == kRegistrationAck) {
    // The first argument tells the two messages apart: 0 is the acknowledgement, without data, and
    // 1 is a status with its payload.
    if (IProductInstallManager* product = context->getProductInstallManager())
      product->processAppsBLMsg(0, "");
  } else if (name == kStatus) {
    if (IProductInstallManager* product = context->getProductInstallManager())
      product->processAppsBLMsg(1, data);
  }
}
