/*
 * Renders one hosted event as XML text, building a small document with the XML parser and
 * serialising it at the end. The event's own fields become children of the root, and its
 * properties become named `eventParam` elements below `eventParamData`. Each parser step is
 * checked: a failure returns 0, and `xml` is handed only to the last call.
 */
#include "analytics/qev_event.h"

#include <utility>
#include <vector>

#include "nelvoutils/xml_parser.h"

namespace AnalyticsFramework {

int QEVEvent::toQEVXml(std::string& xml) {
  NelvoUtils::XMLParser parser;
  NelvoUtils::XMLNodeHandle root = nullptr;
  if (!parser.initWithXMLString("<HostedServicesEvent/>") || !parser.getRootNode(root))
    return 0;
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &eventGuid},
      {"eventDts", &eventDts},
      {"eventCode", &eventCode},
      {"eventSubCode", &eventSubCode},
      {"eventSource", &eventSource},
      {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode},
      {"userTID", &userTID},
      {"blob", &blob},
  };
  for (const auto& [name, value] : fields) {
    if (!value->empty() && !parser.addChildToNode(name, *value, root))
      return 0;
  }
  NelvoUtils::XMLNodeHandle params = nullptr;
  if (!parser.addChildToNode("eventParamData", "", root, params))
    return 0;
  // The three values derived from the event go into this local list, not into its stored
  // properties, so rendering the event again does not duplicate them.
  std::vector<Property> list = properties();
  for (const auto& [name, value] :
       {Property{"event.guid", eventGuid}, Property{"event.dts_end", eventDts},
        Property{"event.user_guid", userGuid}}) {
    if (!value.empty())
      list.emplace_back(name, value);
  }
  for (const auto& [name, value] : list) {
    NelvoUtils::XMLNodeHandle param = nullptr;
    if (!parser.addChildToNode("eventParam", value, params, param) ||
        !parser.addAttributeToNode(param, "name", name))
      return 0;
  }
  return parser.getXMLString(xml) ? 1 : 0;
}

}  // namespace AnalyticsFramework
