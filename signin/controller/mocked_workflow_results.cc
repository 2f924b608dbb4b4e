/*
 * Builds one shared set of page-less workflow results on first use, each carrying its meaning in
 * the query of its result URL, as an error_code or a trigger_code.
 */
#include "signin/controller/mocked_workflow_results.h"

#include <string>

namespace talvo::kvlcontroller {
namespace {

// The name fills the first two arguments alike, so results differ only in name and URL.
std::shared_ptr<const kvl::internal::WorkflowResult> Mocked(const std::string& name,
                                                            const std::string& resultUrl) {
  return std::make_shared<const kvl::internal::WorkflowResult>(name, name, "1", "MOCKED_WORKFLOW",
                                                               resultUrl);
}

}  // namespace

const MockedWorkflowResults& GetMockedWorkflowResults() {
  // Initialisation is positional and the members share one type, so swapped entries would still
  // compile; keep the struct's order. As a local static it is built once, even under concurrent
  // first calls.
  static const MockedWorkflowResults results{
      Mocked("device_token_added", "kvl_lib://workflow_result?error_code=device_token_added"),
      Mocked("device_token_invalidated",
             "kvl_lib://workflow_result?error_code=device_token_invalidated&invalidated_user="),
      Mocked("signout_user_without_confirmation",
             "kvl_lib://workflow_result?trigger_code=workflow_module_signout_action"),
      Mocked("signin_user", "kvl_lib://workflow_result?trigger_code=signin_menu_click"),
  };
  return results;
}

}  // namespace talvo::kvlcontroller
