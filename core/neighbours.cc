/*
 * Builds the table through which the application context creates its parts and reaches free
 * operations, filled here with the real classes. Building it only stores callables; objects are
 * made, and the window's library is loaded, when an entry is called. Makers for windowed parts go
 * through Windowed, which loads the library on demand and reports failure, while the activation
 * policy entry uses the library only if it is already loaded.
 */
#include "core/neighbours.h"

#include <cstdio>

#include "core/other_installer_handler.h"
#include "core/window_library.h"
#include "core/workflow_manager.h"
#include "elevation/async_product_install_manager.h"
#include "elevation/elevation_manager.h"
#include "elevation/helper_tool_communicator.h"
#include "elevation/install_helper_interface.h"
#include "elevation/lct_workflow_handler.h"
#include "elevation/message_gateway.h"
#include "elevation/product_install_manager.h"
#include "elevation/trellan_wrapper_helper.h"
#include "elevation/vdd_manager.h"
#include "installer_helpers/kep_utils.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "services/asset_downloader.h"
#include "services/compatibility_check.h"
#include "services/features_data.h"
#include "services/onboarding_carousel_manager.h"
#include "services/products_data.h"
#include "services/survey_manager.h"
#include "services/tvd_application.h"
#include "signin/controller/user_profile.h"
#include "ui/messaging_client_config.h"
#include "ui/view_mediator_silent.h"
#include "ui/windowed_parts.h"

namespace {
// Each call makes a new T and hands its ownership to the caller as a Seam. T must derive from Seam
// and need no constructor arguments; classes that take some get their own lambda below. Deletion
// goes through Seam, so it needs a virtual destructor.
template <typename Seam, typename T>
Neighbours::Maker<Seam> Make() {
  return [] { return std::unique_ptr<Seam>(std::make_unique<T>()); };
}

// The windowed run's parts, from their library (loaded by the first call);
// null, with the reason logged and on standard error, when it cannot be
// loaded.
const WindowedParts* Windowed() {
  std::string reason;
  const WindowedParts* parts = WindowLibrary::Load(reason);
  // Each failing call reports again, so two windowed makers called in turn give two messages.
  if (parts == nullptr) {
    InstallerLog(nelvo::kLogError, "Neighbours", "The window's library cannot be loaded: %s",
                 reason.c_str());
    std::fprintf(stderr,
                 "The installer's window cannot be shown: its library cannot be loaded (%s).\n",
                 reason.c_str());
  }
  return parts;
}
}  // namespace

Neighbours DefaultNeighbours() {
  Neighbours n;
  n.makeUserProfile = Make<IUserProfile, UserProfile>();
  n.makeMessageGateway = Make<IMessageGateway, MessageGateway>();
  // The manager receives the table its caller passes, not the n built here, so entries a test has
  // replaced reach it too.
  n.makeWorkflowManager = [](IApplicationContext& owner, const Neighbours& neighbours) {
    return std::make_unique<WorkflowManager>(owner, neighbours);
  };
  n.makeSurveyManager = Make<ISurveyManager, SurveyManager>();
  n.makeCompatibilityCheck = Make<ICompatibilityCheck, CompatibilityCheck>();
  n.makeProductsData = Make<IProductsData, ProductsData>();
  n.makeFeaturesData = Make<IFeaturesData, FeaturesData>();
  n.makeAssetDownloader = Make<IAssetDownloader, AssetDownloader>();
  n.makeAsyncProductInstallManager =
      Make<IAsyncProductInstallManager, AsyncProductInstallManager>();
  n.makeTrellanWrapperHelper = Make<ITrellanWrapperHelper, TrellanWrapperHelper>();
  n.makeVDDManager = Make<IVDDManager, VDDManager>();
  n.makeViewMediatorUIMac = []() -> std::unique_ptr<IViewMediatorUIMac> {
    const WindowedParts* parts = Windowed();
    // Without the library the maker returns null, so the caller has to check before using the
    // result.
    return parts ? parts->makeViewMediatorUIMac() : nullptr;
  };
  n.makeViewMediatorSilent = Make<IViewMediator, ViewMediatorSilent>();
  n.makeViewMediatorUI = [](int argc, char** argv) -> std::unique_ptr<IViewMediator> {
    const WindowedParts* parts = Windowed();
    return parts ? parts->makeViewMediatorUI(argc, argv) : nullptr;
  };
  n.makeProductInstallManager = Make<IProductInstallManager, ProductInstallManager>();
  n.makeOnboardingCarouselManager = Make<IOnboardingCarouselManager, OnboardingCarouselManager>();
  n.makeMessagingClientConfig = Make<IMessagingClientConfig, MessagingClientConfig>();
  n.makeOtherInstallerHandler = [](IApplicationContext& owner) {
    return std::make_unique<OtherInstallerHandler>(owner);
  };
  n.makeLctWorkflowHandler = Make<ILctWorkflowHandler, LctWorkflowHandler>();
  // A temporary AssetDownloader serves this one call and is then destroyed; it is not the object
  // that makeAssetDownloader gives the context.
  n.downloadApplicationsXml = [](std::string& path) {
    return AssetDownloader().downloadApplicationsXml(path);
  };
  n.downloadPackage = [](const std::string& manifestUrl, const std::string& folder) {
    return AssetDownloader().downloadPackage(manifestUrl, folder);
  };
  n.parseApplicationInfoXML = [](TvdApplication& application, const std::string& path) {
    return application.parseApplicationInfoXML(path);
  };
  n.parseApplicationInfoXMLFromPath = [](TvdApplication& application, const std::string& path) {
    return application.parseApplicationInfoXMLFromPath(path);
  };
  n.launchInstallHelper = ElevationManager::launchInstallHelper;
  n.blessHelperTool = MessageGatewayMac::blessHelperTool;
  // The instance is looked up when the entry is called, so building the table does not touch it.
  n.reBlessHelperToolUsingZEQ = [] {
    return HelperToolCommunicator::instance().reBlessHelperToolUsingZEQ();
  };
  n.installHelperHandshake = InstallHelperInterface::handshake;
  // Only a run that loaded the window has windows to move.
  n.setActivationPolicy = [](int32_t policy) {
    // Asking Loaded rather than Windowed keeps a run without a window from loading the library or
    // printing an error; the call then does nothing.
    if (const WindowedParts* parts = WindowLibrary::Loaded())
      parts->setActivationPolicy(policy);
  };
  // These three are separate entries so that a test can swap the folder checks alone.
  n.isTmpAccessible = KEPUtils::isTmpAccessible;
  n.getTmpDirectoryPermission = KEPUtils::getTmpDirectoryPermission;
  n.getPrivateTmpDirectoryPermission = KEPUtils::getPrivateTmpDirectoryPermission;
  return n;
}
