/*
 * Builds an action object from its XML and runs it on an asset. createAction reads the action's
 * name to choose the class, then initialize parses the same text again for the sequence number and
 * data pairs. The finished action later runs through execute, which passes the work to the asset
 * and reduces its result to the ActionResult values.
 */
#include "pdm/actions.h"

#include <memory>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/asset_base.h"
#include "pdm/pdm_logger.h"

namespace talvo {
namespace PackageDownloadManager {

bool ActionBase::initialize(const std::string& actionXml) {
  NelvoUtils::XMLParser parser;
  parser.setLogger(PDMLogger::getInstance().getLogger());
  if (!parser.initWithXMLString(actionXml)) {
    PdmLog(nelvo::kLogWarn, "Action", "Could not initialize the action xml");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//action/sequence_no", text)) {
    PdmLog(nelvo::kLogWarn, "Action", "Sequence number could not be determined for action");
    return false;
  }
  sequenceNumber_ = StringUtils::StringToInt(text);
  // Zero counts as invalid, so an action that initialized successfully has a nonzero number.
  if (sequenceNumber_ == 0) {
    PdmLog(nelvo::kLogWarn, "Action", "Invalid sequence number specified for action");
    return false;
  }
  int32_t count = 0;
  NelvoUtils::TLNodeList list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLParser::StringMap pair =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    auto key = pair.find("key");
    // A pair without a key is skipped, while one without a value is kept with an empty string.
    if (key == pair.end())
      continue;
    auto value = pair.find("value");
    data_.emplace(key->second, value == pair.end() ? std::string() : value->second);
  }
  return true;
}

int32_t ExtractAction::execute(AssetBase* asset) {
  // The cast gives null both for a null asset and for one that is not compressed, so either fails
  // here.
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr)
    return kActionFailed;
  int32_t result = compressed->extract();
  // Any other result of extract counts as done.
  if (result == kActionFailed || result == kActionCallAgain)
    return result;
  return kActionDone;
}

ActionBase* ActionFactory::createAction(const std::string& actionXml) {
  NelvoUtils::XMLParser parser;
  parser.setLogger(PDMLogger::getInstance().getLogger());
  std::string name;
  if (!parser.initWithXMLString(actionXml) || !parser.stringValueForXQuery("//action/name", name))
    return nullptr;
  if (name != "extract") {
    PdmLog(nelvo::kLogError, "", "The action name %s does not correspond to any action type",
           name.c_str());
    return nullptr;
  }
  // Held by unique_ptr so that a failed initialize frees it; release hands it to the caller.
  auto action = std::make_unique<ExtractAction>();
  if (!action->initialize(actionXml)) {
    PdmLog(nelvo::kLogWarn, "", "The action initialization failed");
    return nullptr;
  }
  return action.release();
}

}  // namespace PackageDownloadManager
}  // namespace talvo
