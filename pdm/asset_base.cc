/*
 * Reads an asset's XML into its URLs, sequence number, size and a map of actions, then runs those
 * actions in key order. initialize stops at the first required value that is missing or invalid,
 * so after a false result earlier fields may already be filled. executeActions keeps its place
 * between calls in actionCursor_ and actionsInProgress_, and passes the asset itself to each
 * action. An action that works on the downloaded file needs setFilePaths to have been called
 * first.
 */
#include "pdm/asset_base.h"

#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/asset_hosts.h"
#include "pdm/pdm_logger.h"

namespace talvo {
namespace PackageDownloadManager {

AssetBase::~AssetBase() = default;

void AssetBase::setFilePaths(const std::string& downloadedFilePath,
                             const std::string& extractionPath) {
  downloadedFilePath_ = downloadedFilePath;
  extractionPath_ = extractionPath;
}

bool AssetBase::initialize(const std::string& assetXml) {
  NelvoUtils::XMLParser parser;
  parser.setLogger(PDMLogger::getInstance().getLogger());
  if (!parser.initWithXMLString(assetXml)) {
    PdmLog(nelvo::kLogWarn, "Asset", "Could not initialize the asset xml.");
    return false;
  }
  std::string text;
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text)) {
    validationUrl_ = baseUrl_ + text;
  } else if (parser.stringValueForXQuery("/asset/validation_urls/type2", text)) {
    PdmLog(nelvo::kLogInfo, "Asset", "Using Type2 validation URL");
    validationUrl_ = text;
  } else if (parser.stringValueForXQuery("/asset/validation_urls/type1", text)) {
    PdmLog(nelvo::kLogInfo, "Asset", "Using Type1 validation URL");
    validationUrl_ = text;
  } else if (parser.stringValueForXQuery("//asset/validation_data", text)) {
    validationUrl_ = text;
  } else {
    PdmLog(nelvo::kLogWarn, "Asset",
           "Neither relative nor absolute Validation data not found for asset.");
    return false;
  }

  if (parser.stringValueForXQuery("//asset/asset_rel_path", text)) {
    assetUrl_ = baseUrl_ + text;
  } else if (parser.stringValueForXQuery("//asset/asset_path", text)) {
    // Only an absolute path goes through the https rewrite; one joined to the base URL is kept as
    // written.
    assetUrl_ = RewriteAssetUrl(text);
  } else {
    PdmLog(nelvo::kLogWarn, "Asset",
           "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }

  if (!parser.stringValueForXQuery("//asset/sequence_no", text)) {
    PdmLog(nelvo::kLogWarn, "Asset", "Sequence number is not found or is invalid");
    return false;
  }
  sequenceNumber_ = StringUtils::StringToInt(text);
  // Text that is no number, such as "abc", also arrives here as 0, so one test covers both cases.
  if (sequenceNumber_ == 0) {
    PdmLog(nelvo::kLogWarn, "Asset", "Sequence number (%s) is invalid", text.c_str());
    return false;
  }

  if (!parser.stringValueForXQuery("//asset/asset_size", text)) {
    PdmLog(nelvo::kLogWarn, "Asset", "Asset size not specified for asset");
    return false;
  }
  assetSize_ = StringUtils::StringToInt64(text);
  // A negative size is as meaningless as 0: nothing could ever match it.
  if (assetSize_ <= 0) {
    PdmLog(nelvo::kLogWarn, "Asset", "Specified asset size (%s) is invalid", text.c_str());
    return false;
  }

  int32_t count = 0;
  NelvoUtils::TLNodeList list = parser.getNodeListForXQuery("//asset/actions/action", &count);
  for (int32_t i = 0; i < count; ++i) {
    std::string actionXml;
    std::unique_ptr<ActionBase> action;
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXml))
      action.reset(actionFactory_.createAction(actionXml));
    // An unreadable node and a rejected action both end here. Actions stored in earlier rounds are
    // dropped, so the refused asset holds none.
    if (!action) {
      PdmLog(nelvo::kLogWarn, "Asset", "Actions specified for asset are invalid");
      actions_.clear();
      actionCursor_ = actions_.end();
      return false;
    }
    // A repeated number replaces the earlier action. std::move is only a cast, so the key is still
    // read from a live pointer; the assignment empties it afterwards.
    actions_[static_cast<uint32_t>(action->getSequenceNumber())] = std::move(action);
  }
  return true;
}

int32_t AssetBase::executeActions(int32_t& actionType, void*& detail) {
  if (!actionsInProgress_) {
    actionCursor_ = actions_.begin();
    actionsInProgress_ = true;
  }
  while (actionCursor_ != actions_.end()) {
    ActionBase& action = *actionCursor_->second;
    int32_t result = action.execute(this);
    actionType = action.getActionType();
    // The cursor stays on this action for the next call, and `detail` is left as the caller passed
    // it.
    if (result == kActionCallAgain)
      return kActionCallAgain;
    detail = action.getDetail();
    if (result == kActionFailed) {
      actionsInProgress_ = false;
      return kActionFailed;
    }
    ++actionCursor_;
  }
  // The in-progress flag stays set with the cursor at the end, so a further call runs nothing and
  // reports kActionDone again.
  return kActionDone;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
