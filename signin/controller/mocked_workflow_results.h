#pragma once

#include <memory>

#include "signin/foundation/result_records.h"

namespace talvo::kvlcontroller {

// The workflow results the controller feeds into the profile chain to say
// what happened without a page: the chain reads their "kvl_lib://" result
// URLs as it reads a finished page's. Made once, shared, never changed:
// users copy them before use.
struct MockedWorkflowResults {
  std::shared_ptr<const kvl::internal::WorkflowResult> deviceTokenAdded;
  // The invalidated user's id follows the URL's final "=".
  std::shared_ptr<const kvl::internal::WorkflowResult> deviceTokenInvalidated;
  std::shared_ptr<const kvl::internal::WorkflowResult> signoutUserWithoutConfirmation;
  std::shared_ptr<const kvl::internal::WorkflowResult> signinUser;
};

const MockedWorkflowResults& GetMockedWorkflowResults();

}  // namespace talvo::kvlcontroller
