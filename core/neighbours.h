#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class AsyncProductInstallManager;
class CompatibilityCheck;
class FeaturesData;
class LctWorkflowHandler;
class MessageGateway;
class MessagingClientConfig;
class OnboardingCarouselManager;
class OtherInstallerHandler;
class ProductInstallManager;
class ProductsData;
class SurveyManager;
class TrellanWrapperHelper;
class UserProfile;
class VDDManager;
class ViewMediatorBase;
class WorkflowManager;
class WorkflowOwner;

// How the application context makes the neighbours it owns and reaches the
// free operations of the window and the gateway. `DefaultNeighbours` makes the
// real classes; tests hand the context recording fakes instead.
struct Neighbours {
  template <typename T>
  using Maker = std::function<std::unique_ptr<T>()>;

  Maker<UserProfile> makeUserProfile;
  Maker<MessageGateway> makeMessageGateway;
  std::function<std::unique_ptr<WorkflowManager>(WorkflowOwner& owner)> makeWorkflowManager;
  Maker<SurveyManager> makeSurveyManager;
  Maker<CompatibilityCheck> makeCompatibilityCheck;
  Maker<ProductsData> makeProductsData;
  Maker<FeaturesData> makeFeaturesData;
  Maker<AsyncProductInstallManager> makeAsyncProductInstallManager;
  Maker<TrellanWrapperHelper> makeTrellanWrapperHelper;
  Maker<VDDManager> makeVDDManager;

  Maker<ViewMediatorBase> makeViewMediatorSilent;
  std::function<std::unique_ptr<ViewMediatorBase>(int argc, char** argv)> makeViewMediatorUI;
  Maker<ProductInstallManager> makeProductInstallManager;
  Maker<OnboardingCarouselManager> makeOnboardingCarouselManager;
  Maker<MessagingClientConfig> makeMessagingClientConfig;
  Maker<OtherInstallerHandler> makeOtherInstallerHandler;
  Maker<LctWorkflowHandler> makeLctWorkflowHandler;

  // ViewMediatorUIMac's loadTranslations and runApplication,
  // MessageGatewayMac's blessHelperTool.
  std::function<void(std::string& locale)> loadTranslations;
  std::function<bool()> runApplication;
  std::function<void()> blessHelperTool;

  // KEPUtils' checks of the temporary folder.
  std::function<bool()> isTmpAccessible;
  std::function<bool(std::string& permission)> getTmpDirectoryPermission;
  std::function<bool(std::string& permission)> getPrivateTmpDirectoryPermission;
};

Neighbours DefaultNeighbours();
