// The desktop service's status and confirmation messages as the product
// installation reads them, and its error codes as the dialogs they become.
#include <set>
#include <vector>

#include "api/application_context.h"
#include "elevation/product_install_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

constexpr const char* kClass = "ProductInstallManager";

// One table entry's outcome, and the defaults of a plain dialog: button set 1, no title, no
// suggested fixes. `fixes` holds action keys that getErrorStringKey hands to the alert unchanged.
struct ErrorDialog {
  std::string messageKey;
  int32_t buttonSet = 1;
  bool withTitle = false;  // the title key is the message key + ".title"
  std::vector<std::string> fixes;
};

// Looks the code up row by row and returns a copy of the first match, so a caller may move parts
// out of the result without harming the table. No code stands in two rows now; if one did, the
// earlier row would win. Code 122, for example, gives "vdq.error.generic.serverUnreachable" with
// button set 1 and a title. 405 never gets here, because getErrorStringKey handles it first.
ErrorDialog DialogForCode(int32_t code) {
  struct Row {
    std::set<int32_t> codes;
    ErrorDialog dialog;
  };
  // Built once, on the first call, and shared by later ones; a new code needs only an entry in a
  // row's set, or a row of its own.
  static const std::vector<Row> kTable = {
      {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209},
       {"vdq.error.product.invalidFile", 1, false, {}}},
      {{108}, {"vdq.error.init.anotherMSIRunning", 1, true, {}}},
      {{113, 119, 122, 123, 125}, {"vdq.error.generic.serverUnreachable", 1, true, {}}},
      {{114, 127}, {"vdq.error.product.genericExtraction", 1, false, {}}},
      {{118}, {"vdq.error.generic.networkUnavailable", 1, true, {}}},
      {{120, 203}, {"vdq.error.product.diskSpace", 1, false, {}}},
      {{121}, {"vdq.error.product.writeError", 1, false, {}}},
      {{131}, {"vdq.error.product.conflictingProcess", 2, true, {}}},
      {{133}, {"vdq.error.product.diskSpace.location", 1, true, {"product.editLocationFreeSpace"}}},
      {{138}, {"vdq.error.product.noMemory", 1, false, {}}},
      {{140}, {"vdq.error.product.accessPermission", 0, true, {"product.editLocation"}}},
      {{145}, {"vdq.error.product.fileAlreadyExist", 1, false, {}}},
      {{146}, {"vdq.error.product.fileMove", 1, false, {}}},
      {{147}, {"vdq.error.product.fileCopy", 1, false, {}}},
      {{149}, {"vdq.error.product.folderDel", 1, false, {}}},
      {{150}, {"vdq.error.product.fileDel", 1, false, {}}},
      {{160}, {"vdq.error.product.registry", 1, false, {}}},
      {{179, 181}, {"vdq.error.product.pathInvalid", 0, true, {"product.editLocation"}}},
      {{192}, {"vdq.error.product.higherVersionInstalled", 1, false, {}}},
      {{202}, {"vdq.error.product.pathUnavailable", 1, false, {}}},
      {{204}, {"vdq.error.product.maxPath", 1, false, {}}},
      {{206}, {"vdq.error.init.compatibility.generic", 1, false, {}}},
      {{207}, {"vdq.error.product.betaVersion", 1, false, {}}},
      {{208}, {"vdq.error.product.SyncFailure", 1, false, {}}},
      {{301}, {"vdq.error.product.dllPatchRequired", 1, false, {}}},
  };
  for (const Row& row : kTable) {
    if (row.codes.count(code) != 0)
      return row.dialog;
  }
  // Codes in no row, 0 and negative ones included, still yield a dialog, so the caller has no "not
  // found" case to handle.
  return {"vdq.error.product.generic", 1, false, {}};
}

}  // namespace

// Filters first, then fills `statusMsg`: the message must parse, carry the configured product's
// code, concern the "install" command and have a status listed in `statusNames`. False covers both
// broken messages and ones merely not meant for this installation; only the log tells them apart.
// Use `statusMsg` only after true, since a rejected confirmation has already changed some of its
// fields.
bool ProductInstallManager::parseStatusMsg(const std::string& text, AppsBLStatusMsg& statusMsg) {
  if (text.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside parseStatusMsg, Msg string is Empty");
    return false;
  }
  NelvoUtils::XMLParser document;
  if (!document.initWithXMLString(text)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside parseStatusMsg, Not able to init with XML String");
    return false;
  }
  IApplicationContext* context = IApplicationContext::getInstance();
  // Without a context the expected code is empty, so a message that names a product is dropped as
  // someone else's.
  const std::string configured = context != nullptr ? context->config.getSapCode() : std::string();
  std::string sapCode;
  document.stringValueForXQuery("/response/sapCode", sapCode);
  if (sapCode != configured) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside parseStatusMsg, SapCode is different, no need to process");
    return false;
  }
  std::string command;
  document.stringValueForXQuery("/response/status/command", command);
  if (command != "install") {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside parseStatusMsg, No Need to handle command : %s",
                 command.c_str());
    return false;
  }
  std::string status;
  document.stringValueForXQuery("/response/status/status", status);
  InstallerLog(nelvo::kLogInfo, kClass, "Inside parseStatusMsg, status from AppsBL : %s ",
               status.c_str());
  // Looked up before anything is written, so an unknown status leaves the caller's `statusMsg` as
  // it was.
  const auto known = statusNames.find(status);
  if (known == statusNames.end()) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside parseStatusMsg, status not found, ignore case : %s ", status.c_str());
    return false;
  }
  statusMsg.status = known->second;

  std::string value;
  // Only the exact text "false" clears the flag; a missing node or other text keeps the value the
  // caller passed in. The percentage below likewise changes only when its query succeeds.
  if (document.stringValueForXQuery("/response/status/cancelable", value) && value == "false")
    statusMsg.cancelable = false;
  if (document.stringValueForXQuery("/response/status/totalProgressPercent", value))
    statusMsg.totalProgressPercent = StringUtils::StringToInt(value);

  if (statusMsg.status == kNeedConfirmation) {
    // The type decides which parameter parseConfirmationMsg reads, so a confirmation without one
    // is refused before that second parse.
    if (!document.nodeExistsXQuery("/response/status/confirmationDetails/confirmationType")) {
      InstallerLog(nelvo::kLogError, kClass, "Inside parseStatusMsg, confirmationType not present");
      return false;
    }
    return parseConfirmationMsg(text, statusMsg);
  }
  if (statusMsg.status == kFailed) {
    // `value` may still hold the progress text read above. Without clearing it, a failure at "40"
    // percent with no errorCode node could be reported as error 40.
    value.clear();
    document.stringValueForXQuery("/response/status/errorDetails/errorCode", value);
    statusMsg.errorCode = StringUtils::StringToInt(value);
  }
  return true;
}

// Parses the text again in a document of its own, gathers the answer's parts in a local `read` and
// publishes them to `confirmation_` in one step. It succeeds only if a "continue" button with a
// non-empty id was found, as that id is what an answer needs.
bool ProductInstallManager::parseConfirmationMsg(const std::string& text,
                                                 AppsBLStatusMsg& statusMsg) {
  NelvoUtils::XMLParser document;
  if (!document.initWithXMLString(text)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside parseConfirmationMsg, Not able to init with XML inMsgString");
    return false;
  }
  const std::string details = "/response/status/confirmationDetails/";
  ConfirmationDetails read;
  document.stringValueForXQuery(details + "confirmationID", read.confirmationID);
  document.stringValueForXQuery(details + "confirmationVersion", read.confirmationVersion);
  document.stringValueForXQuery(details + "confirmationType", read.confirmationType);
  if (read.confirmationType == "ConflictingProcess") {
    // Cleared first so that a parameter from an earlier message can't survive when this one lacks
    // the node. Confirmation types other than these two leave `errorParam` alone.
    statusMsg.errorParam.clear();
    document.stringValueForXQuery(details + "confirmationBody/conflictingProcessesList",
                                  statusMsg.errorParam);
  } else if (read.confirmationType == "LMTRUninstallInfo") {
    statusMsg.errorParam.clear();
    document.stringValueForXQuery(details + "additionalData/uninstallProductName",
                                  statusMsg.errorParam);
  }

  int32_t count = 0;
  NelvoUtils::TLNodeList buttons =
      document.getNodeListForXQuery(details + "confirmationButtons", &count);
  for (int32_t i = 0; buttons != nullptr && i < count; ++i) {
    std::string buttonXml;
    // Each button is turned back into XML and parsed as its own document, so the queries below
    // start at that button's root and can't pick up a sibling's value or id.
    if (!document.getNodeXMLStringOfNode(document.getNodeAtIndexFromNodeList(buttons, i),
                                         buttonXml)) {
      InstallerLog(nelvo::kLogError, kClass,
                   "Inside parseConfirmationMsg, Error in getting XML string of buttonNode node");
      // An unreadable button is skipped rather than failing the message; a later one may still be
      // the "continue" button.
      continue;
    }
    NelvoUtils::XMLParser button;
    if (!button.initWithXMLString(buttonXml)) {
      InstallerLog(nelvo::kLogError, kClass,
                   "Inside parseConfirmationMsg, Not able to init with confirmationButton XML "
                   "String");
      continue;
    }
    std::string value, id;
    // The id is read only once the value has matched. With buttons cancel/1 and continue/2, the
    // first is passed over and "2" is kept; the search then stops, so a further "continue" button
    // is ignored.
    if (button.stringValueForXQuery("/confirmationButtons/value", value) && value == "continue" &&
        button.stringValueForXQuery("/confirmationButtons/id", id)) {
      read.continueButtonID = id;
      break;
    }
  }
  // Worked out before the move below, which leaves `read` without dependable contents.
  const bool usable = !read.continueButtonID.empty();
  {
    // The lock is held just for the swap, not for the parsing. An unusable confirmation is stored
    // too, so the previous one's button id can't be taken for this one's.
    std::lock_guard hold(lock_);
    confirmation_ = std::move(read);
  }
  if (!usable) {
    InstallerLog(nelvo::kLogError, kClass, "Inside parseConfirmationMsg, continueButtonID empty");
    return false;
  }
  return true;
}

// Returns no key: it ends the wait for the desktop service and then shows the dialog for `code`.
// The flags and the timer are settled before the alert is asked for.
void ProductInstallManager::getErrorStringKey(int32_t code, const std::string& parameter) {
  updateCancelButtonState(true);
  {
    std::lock_guard hold(lock_);
    responseThreadRunning = false;
    errorShown = true;
  }
  // Ends the response wait's period; with its flag cleared first, that wait
  // ends rather than start another.
  resetAppsBLTimer();

  IApplicationContext* context = IApplicationContext::getInstance();
  std::string messageKey, titleKey, additionalDescription;
  int32_t buttonSet = 1;
  std::vector<std::string> fixes;
  // Kept out of the table because its message depends on whether the process runs translated, its
  // title isn't derived from the message key, and it alone adds a description and uses button set
  // 4.
  if (code == 405) {
    const bool translated = context != nullptr && context->isRunningTranslated();
    messageKey = translated ? "vdq.error.product.platformIneligible.macarm64"
                            : "vdq.error.product.platformIneligible.generic";
    buttonSet = 4;
    titleKey = "vdq.error.product.noProgress.title";
    additionalDescription = "product.installInVDD";
  } else {
    ErrorDialog dialog = DialogForCode(code);
    messageKey = dialog.messageKey;
    buttonSet = dialog.buttonSet;
    // Code 131, for example, gets the title "vdq.error.product.conflictingProcess.title"; a row
    // without a title leaves `titleKey` empty.
    if (dialog.withTitle)
      titleKey = messageKey + ".title";
    fixes = std::move(dialog.fixes);
  }
  // With no context or workflow manager nothing is shown, yet `errorShown` is already set and the
  // response wait already ended.
  IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
  if (workflow == nullptr)
    return;
  // The code goes along as decimal text, and the flag after the empty argument tells whether there
  // is a parameter to show.
  workflow->showErrorAlert(messageKey, buttonSet, StringUtils::ToString(code), parameter, titleKey,
                           "", !parameter.empty(), fixes, 2, additionalDescription);
}
