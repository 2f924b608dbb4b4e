#pragma once

#include <cstdint>

namespace AnalyticsFramework {

// Results of the framework's operations and of its plain function interfaces.
enum AnalyticsResult : int32_t {
  kAnalyticsSuccess = 0,
  kAnalyticsSendFailed = -1,
  kAnalyticsPropertyNotAdded = -2,
  kAnalyticsMissingArgument = -3,
  kAnalyticsTimedOut = -5,
  kAnalyticsDocumentNotBuilt = -6,
  kAnalyticsUnknownEvent = -7,
  kAnalyticsUnknownDescriptor = -8,
  kAnalyticsProxyAuthenticationRequired = -9,
  kAnalyticsDescriptorXmlNotBuilt = 250,
  kAnalyticsNoGuid = 254,
};

}  // namespace AnalyticsFramework
