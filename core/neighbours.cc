#include "core/neighbours.h"

#include "core/other_installer_handler.h"
#include "core/workflow_manager.h"
#include "elevation/async_product_install_manager.h"
#include "elevation/lct_workflow_handler.h"
#include "elevation/message_gateway.h"
#include "elevation/product_install_manager.h"
#include "elevation/trellan_wrapper_helper.h"
#include "elevation/vdd_manager.h"
#include "services/compatibility_check.h"
#include "services/features_data.h"
#include "services/onboarding_carousel_manager.h"
#include "services/products_data.h"
#include "services/survey_manager.h"
#include "signin/controller/user_profile.h"
#include "ui/kep_utils.h"
#include "ui/messaging_client_config.h"
#include "ui/view_mediator_silent.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_ui_mac.h"

namespace {
template <typename Base, typename T = Base>
Neighbours::Maker<Base> Make() {
  return [] { return std::unique_ptr<Base>(std::make_unique<T>()); };
}
}  // namespace

Neighbours DefaultNeighbours() {
  Neighbours n;
  n.makeUserProfile = Make<UserProfile>();
  n.makeMessageGateway = Make<MessageGateway>();
  n.makeWorkflowManager = [](WorkflowOwner& owner) {
    return std::make_unique<WorkflowManager>(owner);
  };
  n.makeSurveyManager = Make<SurveyManager>();
  n.makeCompatibilityCheck = Make<CompatibilityCheck>();
  n.makeProductsData = Make<ProductsData>();
  n.makeFeaturesData = Make<FeaturesData>();
  n.makeAsyncProductInstallManager = Make<AsyncProductInstallManager>();
  n.makeTrellanWrapperHelper = Make<TrellanWrapperHelper>();
  n.makeVDDManager = Make<VDDManager>();
  n.makeViewMediatorSilent = Make<ViewMediatorBase, ViewMediatorSilent>();
  n.makeViewMediatorUI = [](int argc, char** argv) {
    return std::unique_ptr<ViewMediatorBase>(std::make_unique<ViewMediatorUI>(argc, argv));
  };
  n.makeProductInstallManager = Make<ProductInstallManager>();
  n.makeOnboardingCarouselManager = Make<OnboardingCarouselManager>();
  n.makeMessagingClientConfig = Make<MessagingClientConfig>();
  n.makeOtherInstallerHandler = Make<OtherInstallerHandler>();
  n.makeLctWorkflowHandler = Make<LctWorkflowHandler>();
  n.loadTranslations = ViewMediatorUIMac::loadTranslations;
  n.runApplication = ViewMediatorUIMac::runApplication;
  n.blessHelperTool = MessageGatewayMac::blessHelperTool;
  n.isTmpAccessible = KEPUtils::isTmpAccessible;
  n.getTmpDirectoryPermission = KEPUtils::getTmpDirectoryPermission;
  n.getPrivateTmpDirectoryPermission = KEPUtils::getPrivateTmpDirectoryPermission;
  return n;
}
