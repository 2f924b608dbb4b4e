#pragma once

#include <string>

#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal::testing {

// Sets the two fields of a workflow result that nothing in the library sets,
// so that tests reach the continuation's SyncAuth and device-token paths.
class WorkflowResultPeer {
 public:
  static void SetSyncAuthResultUrl(WorkflowResult& result, const std::string& url) {
    result.syncAuthResultUrl_ = url;
  }
  static void SetCheckDeviceToken(WorkflowResult& result, bool check) {
    result.checkDeviceToken_ = check;
  }
};

}  // namespace talvo::kvl::internal::testing
