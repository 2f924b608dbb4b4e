#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/elevation.h"
#include "api/services.h"
#include "api/ui.h"
#include "api/user_profile.h"

class CommBridge;
class IApplicationContext;
class OtherInstallerHandler;
class TvdApplication;
class WorkflowManager;

// How the application context makes the neighbours it owns and reaches their
// free operations. `DefaultNeighbours` makes the real classes; tests hand the
// context recording fakes instead (core/testing/recording_neighbours.h).
struct Neighbours {
  template <typename T>
  using Maker = std::function<std::unique_ptr<T>()>;

  Maker<IUserProfile> makeUserProfile;
  Maker<IMessageGateway> makeMessageGateway;
  std::function<std::unique_ptr<WorkflowManager>(IApplicationContext& owner,
                                                 const Neighbours& neighbours)>
      makeWorkflowManager;
  Maker<ISurveyManager> makeSurveyManager;
  Maker<ICompatibilityCheck> makeCompatibilityCheck;
  Maker<IProductsData> makeProductsData;
  Maker<IFeaturesData> makeFeaturesData;
  Maker<IAssetDownloader> makeAssetDownloader;
  Maker<IAsyncProductInstallManager> makeAsyncProductInstallManager;
  Maker<ITrellanWrapperHelper> makeTrellanWrapperHelper;
  Maker<IVDDManager> makeVDDManager;
  Maker<IViewMediatorUIMac> makeViewMediatorUIMac;

  Maker<IViewMediator> makeViewMediatorSilent;
  std::function<std::unique_ptr<IViewMediator>(int argc, char** argv)> makeViewMediatorUI;
  Maker<IProductInstallManager> makeProductInstallManager;
  Maker<IOnboardingCarouselManager> makeOnboardingCarouselManager;
  Maker<IMessagingClientConfig> makeMessagingClientConfig;
  std::function<std::unique_ptr<OtherInstallerHandler>(IApplicationContext& owner)>
      makeOtherInstallerHandler;
  Maker<ILctWorkflowHandler> makeLctWorkflowHandler;

  // The package service (AssetDownloader): the application description into
  // the run's temporary folder (its path also on failure), and a package from
  // its manifest into a folder; each raises its own error.
  std::function<bool(std::string& path)> downloadApplicationsXml;
  std::function<bool(const std::string& manifestUrl, const std::string& folder)> downloadPackage;
  // TvdApplication's readers of the downloaded and the pre-delivered
  // description.
  std::function<int32_t(TvdApplication& application, const std::string& path)>
      parseApplicationInfoXML;
  std::function<bool(TvdApplication& application, const std::string& path)>
      parseApplicationInfoXMLFromPath;

  // ElevationManager's launchInstallHelper: starts the Install Helper,
  // authenticates it on the bridge and re-points it to the pipe named.
  std::function<bool(CommBridge* bridge, const std::string& pipeName)> launchInstallHelper;

  // MessageGatewayMac's blessHelperTool: true when the helper tool was
  // installed.
  std::function<bool()> blessHelperTool;
  // HelperToolCommunicator's reBlessHelperToolUsingZEQ on its instance: the
  // request's HelperToolStatus (4 success).
  std::function<int32_t()> reBlessHelperToolUsingZEQ;
  // InstallHelperInterface's handshake of this process on the bridge.
  std::function<bool(CommBridge* bridge, const std::string& pipeName)> installHelperHandshake;
  // The application shell's activation policy; returns once the windows carry it.
  std::function<void(int32_t policy)> setActivationPolicy;

  // KEPUtils' checks of the temporary folder.
  std::function<bool()> isTmpAccessible;
  std::function<bool(std::string& permission)> getTmpDirectoryPermission;
  std::function<bool(std::string& permission)> getPrivateTmpDirectoryPermission;
};

Neighbours DefaultNeighbours();
