/*
 * Installs the extra products listed in a products.xml by running a set-up tool for one entry
 * after another, and turns deployment messages into progress and workflow changes. The folder is
 * set first, parsing then fills the list of driver files, and the install loop works through that
 * list. A stop flag is shared by the loop and the tool it launches. Messages take a separate path:
 * they are parsed, filtered by product code and acted on only while the workflow is in its
 * async-install state.
 */
#include "elevation/async_product_install_manager.h"

#include <array>

#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

using nelvo::kLogError;
using nelvo::kLogInfo;
using nelvo::kLogTrace;
using nelvo::kLogWarn;

constexpr char kClass[] = "AsyncProductInstallManager";
constexpr int32_t kInstallSourceEsd = 1;

IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

void SendAsyncProgress(int32_t percent) {
  IApplicationContext* context = Context();
  // Without a context or mediator the progress is dropped silently; ResetTdsTimer treats a missing
  // manager the same way.
  if (IViewMediator* mediator = context != nullptr ? context->getViewMediator() : nullptr)
    mediator->updateAsyncProgress(percent);
}

void ResetTdsTimer() {
  IApplicationContext* context = Context();
  if (IVDDManager* vdd = context != nullptr ? context->getVDDManager() : nullptr)
    vdd->resetTDSTimer();
}

// A driver entry names a file beneath the products folder: an absolute path
// or a ".." component would hand the root set-up tool a file from elsewhere.
bool StaysBeneath(const std::string& entry) {
  if (entry.empty() || entry.front() == '/')
    return false;
  size_t start = 0;
  // Compares whole components, so "a/../b" is refused at its second part while "a/..b" passes. The
  // `<=` allows one more round at the very end, where a trailing slash leaves an empty last
  // component.
  while (start <= entry.size()) {
    size_t end = entry.find('/', start);
    if (end == std::string::npos)
      end = entry.size();
    if (entry.compare(start, end - start, "..") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

// The match is exact and case-sensitive. Anything else, including a missing element, becomes -1,
// which handleAsyncProgress ignores.
int32_t EventType(const std::string& text) {
  if (text == "Start")
    return 0;
  if (text == "Progress")
    return 1;
  if (text == "End")
    return 2;
  if (text == "Error")
    return 3;
  return -1;
}

// The leading decimal integer; 0 when there is none.
int32_t LeadingInteger(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
    ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+'))
    negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Clamped after each digit, so the next multiplication by ten cannot overflow 64 bits.
    // "99999999999" gives 2147483647, and " -42%" gives -42 because reading stops at the first
    // non-digit.
    if (value > INT32_MAX)
      value = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

void AsyncProductInstallManager::setProductsFolder(const std::string& folder) {
  productsFolder = folder;
}

// Returns the number of entries, 0 when there is no file or no entry in it, and -1 when the file
// exists but cannot be read. driverXmlPaths is replaced only when entries are found.
int32_t AsyncProductInstallManager::parseProductsXml() {
  std::string path = productsFolder;
  // The order matters: AppendPathComponent extends `path` in place, and the existence test then
  // looks at the extended path.
  if (productsFolder.empty() || !NelvoUtils::FileUtils::AppendPathComponent(path, "products.xml") ||
      !NelvoUtils::FileUtils::PathExists(path)) {
    InstallerLog(kLogInfo, kClass, "Couldn't find any product.xml at %s", path.c_str());
    return 0;
  }
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLPath(path)) {
    // The layout's products would be dropped without a word, and the run end as a success that
    // installed none of them.
    InstallerLog(kLogError, kClass, "Unreadable product.xml at %s", path.c_str());
    return -1;
  }
  std::vector<std::string> paths;
  if (parser.stringValueListForXQuery("//Products/Product/DriverXmlPath", paths) &&
      !paths.empty()) {
    driverXmlPaths = std::move(paths);
    InstallerLog(kLogInfo, kClass, "Successfully parsed products.xml at %s", path.c_str());
    return static_cast<int32_t>(driverXmlPaths.size());
  }
  InstallerLog(kLogWarn, kClass, "Invalid product.xml at %s", path.c_str());
  return 0;
}

bool AsyncProductInstallManager::isAsyncInstallSupported() {
  IApplicationContext* context = Context();
  if (context == nullptr || context->installSource == kInstallSourceEsd)
    return false;
  // Zero-filled, so a part that ParseVersion leaves unset counts as 0 in the test below.
  std::array<int64_t, 5> numbers{};
  StringUtils::ParseVersion(context->tvdVersion, numbers);
  return numbers[0] >= 5 && numbers[1] > 0;
}

// A failed entry does not end the loop; the rest are still tried and the result is false at the
// end. An empty list returns true.
bool AsyncProductInstallManager::installAsyncProducts() {
  InstallerLog(kLogTrace, kClass, "Start installing async products...");
  std::string setup;
  if (NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kDesktopCommonFolder, setup)) {
    NelvoUtils::FileUtils::AppendPathComponent(setup, "Tarnox");
    NelvoUtils::FileUtils::AppendPathComponent(setup, "Setup");
  }
  bool result = true;
  const size_t count = driverXmlPaths.size();
  for (size_t i = 0; i < count; ++i) {
    // Tested before each launch, so no new tool starts once a stop is requested. The count
    // includes the current entry: stopping at index 2 of 5 reports 3.
    if (stop_.requested()) {
      InstallerLog(kLogWarn, kClass, "The run is ending: %d async products left uninstalled",
                   static_cast<int>(count - i));
      result = false;
      break;
    }
    std::string driver = productsFolder;
    NelvoUtils::FileUtils::AppendPathComponent(driver, driverXmlPaths[i]);
    InstallerLog(kLogTrace, kClass, "Driver xml path for entry %d is %s", static_cast<int>(i),
                 driver.c_str());
    // Progress goes to one below the entry's share before the work and to the full share after it.
    // With four entries the first sends 24 then 25, and the last 99 then 100.
    const float share = static_cast<float>(i + 1) / static_cast<float>(count) * 100.0f;
    SendAsyncProgress(static_cast<int32_t>(share - 1.0f));
    // The raw entry is checked before the joined path is looked up. A refused entry gets the same
    // warning as a missing file and also makes the result false.
    if (!StaysBeneath(driverXmlPaths[i]) || !NelvoUtils::FileUtils::PathExists(driver)) {
      InstallerLog(kLogWarn, kClass, "Found async product entry %s but path doesn't exist",
                   driver.c_str());
      result = false;
    } else {
      int64_t errorCode = 0;
      int64_t exitStatus = 0;
      // The stop flag goes along with the launch, so a request can also take effect while the tool
      // is running.
      const bool launched =
          ProcessUtils::LaunchProcess(setup, {"--install=1", "--driverXML=" + driver}, errorCode,
                                      true, exitStatus, true, nullptr, &stop_);
      // Tested before the exit status, so a tool ended by the stop is not logged as an
      // installation error. Once a stop is requested, even status 0 counts as not installed.
      if (launched && stop_.requested()) {
        InstallerLog(kLogWarn, kClass,
                     "The run is ending: the set-up tool for %s was stopped (status %d)",
                     driver.c_str(), static_cast<int>(exitStatus));
        result = false;
      } else if (!launched || exitStatus != 0) {
        InstallerLog(kLogError, kClass,
                     "Error occured while trying to install async product from %s with return "
                     "code : %d and error code : %d",
                     driver.c_str(), static_cast<int>(exitStatus), static_cast<int>(errorCode));
        result = false;
      } else {
        InstallerLog(kLogInfo, kClass, "Successfully installed async product from %s",
                     driver.c_str());
      }
    }
    SendAsyncProgress(static_cast<int32_t>(share));
  }
  InstallerLog(kLogTrace, kClass, "End installing async products...");
  return result;
}

// Sets the flag and returns without waiting; installAsyncProducts() notices it by itself.
void AsyncProductInstallManager::stop() {
  stop_.request();
}

// Fails only on empty or unparsable text. Missing elements still give a message, with an empty
// product code or an event type of -1, and progress is read for Progress events alone.
bool AsyncProductInstallManager::parseAsyncMsg(const std::string& text, AsyncMsg& msg) {
  if (text.empty()) {
    InstallerLog(kLogError, kClass, "Async Msg string is Empty ");
    return false;
  }
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    InstallerLog(kLogError, kClass, "Not able to init with XML String ");
    return false;
  }
  std::string value;
  msg.productCode = parser.stringValueForXQuery("/message/productCode", value) ? value : "";
  value.clear();
  msg.eventType = EventType(parser.stringValueForXQuery("/message/eventType", value) ? value : "");
  msg.progress = 0;
  if (msg.eventType == 1) {
    value.clear();
    if (parser.stringValueForXQuery("/message/progress", value))
      msg.progress = LeadingInteger(value);
  }
  return true;
}

void AsyncProductInstallManager::handleDeploymentEvent(const std::string& data) {
  AsyncMsg msg;
  if (!parseAsyncMsg(data, msg)) {
    InstallerLog(kLogError, kClass, "Not able to parse Async Progress Msg : %s ", data.c_str());
    return;
  }
  // Messages for other product codes are dropped without a log line.
  if (msg.productCode == "ASYNC")
    handleAsyncProgress(msg);
}

void AsyncProductInstallManager::handleAsyncProgress(const AsyncMsg& msg) {
  IApplicationContext* context = Context();
  IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
  // A finished or failed event moves the workflow to INSTALL_PRODUCT below, so messages that
  // arrive after it end here and cannot move the state or the progress again.
  if (workflow == nullptr || workflow->getCurrentState() != INSTALLING_ASYNC_PRODUCT) {
    InstallerLog(kLogWarn, kClass,
                 "Got progress message after Async product installation is done.");
    return;
  }
  switch (msg.eventType) {
    case 0:
      ResetTdsTimer();
      return;
    case 1:
      if (msg.progress < 100) {
        IProductInstallManager* install = context->getProductInstallManager();
        // Maps 0 to 99 onto 10 to 99: 0 gives 10, 50 gives 55, and 99 gives 89 + 10 = 99. The
        // product is computed in 64 bits so that a huge parsed value cannot overflow. Nothing is
        // sent while an error or confirmation is shown.
        if (install == nullptr || !install->isErrorOrConfirmationShown())
          SendAsyncProgress(static_cast<int32_t>(int64_t{msg.progress} * 90 / 100 + 10));
      } else {
        // A value of 100 or more ends the async phase just as an End event does, without sending a
        // progress value.
        workflow->setCurrentState(INSTALL_PRODUCT);
      }
      InstallerLog(kLogInfo, kClass, "Async Progress %d", msg.progress);
      ResetTdsTimer();
      return;
    case 2:
    // An Error event is handled like End: the workflow goes on to the main product instead of
    // halting.
    case 3:
      workflow->setCurrentState(INSTALL_PRODUCT);
      ResetTdsTimer();
      return;
    default:
      return;
  }
}
