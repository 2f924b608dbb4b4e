/*
 * Builds a Neighbours table whose makers and functions note their calls in one shared CallRecord
 * and take many of their answers from it. The lambdas hold the record by shared pointer, so it
 * lives as long as the table or a copy of it does. Makers hand out fakes behind the interfaces the
 * program uses, while the workflow manager is a subclass that notes three calls and passes two of
 * them on to the real code. Answer fields are read when a function is called, not when the table
 * is built, so a test may change them in between.
 */
#include "core/testing/recording_neighbours.h"

#include "core/other_installer_handler.h"
#include "core/workflow_manager.h"
#include "platform/host_root.h"
#include "services/tvd_application.h"
#include "ui/testing/recording_view_mediator.h"

namespace coretest {
namespace {

// The real workflow manager with its start, its end and the pre-delivered
// application description recorded.
class RecordingWorkflowManager : public WorkflowManager {
 public:
  // The base is built before life_, and life_ is gone before the base destructor runs, so nothing
  // the base does at either end may rely on it.
  RecordingWorkflowManager(Record r, IApplicationContext& owner, const Neighbours& neighbours)
      : WorkflowManager(owner, neighbours), life_(std::move(r), "WorkflowManager") {}
  // The entry is added before the real start, so it stands ahead of whatever the started workflow
  // records.
  bool StartWorkflow() override {
    life_.record().add("WorkflowManager::StartWorkflow");
    return WorkflowManager::StartWorkflow();
  }
  // Noted on entry: the entry shows that a wait began, not that the thread ended.
  int32_t waitForWorkflowThread() override {
    life_.record().add("WorkflowManager::waitForWorkflowThread");
    return WorkflowManager::waitForWorkflowThread();
  }
  // Not passed on to the base: the path is noted and success reported, so the file need not exist
  // and no application data is set here.
  bool initializeApplicationXML(const std::string& path) override {
    life_.record().add("WorkflowManager::initializeApplicationXML(" + path + ")");
    return true;
  }

 private:
  Lifetime life_;
};

class RecordingOtherInstallerHandler : public OtherInstallerHandler {
 public:
  explicit RecordingOtherInstallerHandler(Record r)
      : life_(std::move(r), "OtherInstallerHandler") {}
  // Reports success without starting anything. The mode becomes part of the entry, so mode 2 reads
  // "OtherInstallerHandler::start(2)".
  bool start(int32_t mode) override {
    life_.record().add("OtherInstallerHandler::start(" + std::to_string(mode) + ")");
    return true;
  }

 private:
  Lifetime life_;
};

// Fake must derive from Seam and be constructible from a Record. Every call of the maker builds a
// new object, and these objects share the one record, which keeps their calls in a single order.
template <typename Seam, typename Fake>
Neighbours::Maker<Seam> MakeFake(Record r) {
  return [r] { return std::unique_ptr<Seam>(std::make_unique<Fake>(r)); };
}

template <typename Seam>
Neighbours::Maker<Seam> MakePlain(Record r, const char* name) {
  return [r, name] { return std::unique_ptr<Seam>(std::make_unique<PlainFake<Seam>>(r, name)); };
}

}  // namespace

Neighbours RecordingNeighbours(Record r) {
  Neighbours n;
  n.makeUserProfile = MakeFake<IUserProfile, FakeUserProfile>(r);
  n.makeMessageGateway = MakeFake<IMessageGateway, FakeMessageGateway>(r);
  // Owner and neighbours are passed in by the caller at the time of the call, so the table need
  // not hold a reference to itself.
  n.makeWorkflowManager = [r](IApplicationContext& owner, const Neighbours& neighbours) {
    return std::unique_ptr<WorkflowManager>(
        std::make_unique<RecordingWorkflowManager>(r, owner, neighbours));
  };
  n.makeSurveyManager = MakeFake<ISurveyManager, FakeSurveyManager>(r);
  n.makeCompatibilityCheck = MakeFake<ICompatibilityCheck, FakeCompatibilityCheck>(r);
  n.makeProductsData = MakeFake<IProductsData, FakeProductsData>(r);
  n.makeFeaturesData = MakeFake<IFeaturesData, FakeFeaturesData>(r);
  n.makeAssetDownloader = MakeFake<IAssetDownloader, FakeAssetDownloader>(r);
  n.makeAsyncProductInstallManager =
      MakeFake<IAsyncProductInstallManager, FakeAsyncProductInstallManager>(r);
  n.makeTrellanWrapperHelper = MakeFake<ITrellanWrapperHelper, FakeTrellanWrapperHelper>(r);
  n.makeVDDManager = MakeFake<IVDDManager, FakeVDDManager>(r);
  n.makeViewMediatorUIMac = MakeFake<IViewMediatorUIMac, FakeViewMediatorUIMac>(r);
  // The silent and the windowed mediator are the same recording class; the name given here is what
  // tells them apart.
  n.makeViewMediatorSilent = [r] {
    return std::unique_ptr<IViewMediator>(
        std::make_unique<uitest::RecordingViewMediator>(r, "ViewMediatorSilent"));
  };
  // The two arguments are ignored, so a caller may pass 0 and nullptr.
  n.makeViewMediatorUI = [r](int, char**) {
    return std::unique_ptr<IViewMediator>(
        std::make_unique<uitest::RecordingViewMediator>(r, "ViewMediatorUI"));
  };
  n.makeProductInstallManager = MakeFake<IProductInstallManager, FakeProductInstallManager>(r);
  n.makeOnboardingCarouselManager =
      MakeFake<IOnboardingCarouselManager, FakeOnboardingCarouselManager>(r);
  n.makeMessagingClientConfig = MakeFake<IMessagingClientConfig, FakeMessagingClientConfig>(r);
  n.makeOtherInstallerHandler = [r](IApplicationContext&) {
    return std::unique_ptr<OtherInstallerHandler>(
        std::make_unique<RecordingOtherInstallerHandler>(r));
  };
  n.makeLctWorkflowHandler = MakeFake<ILctWorkflowHandler, FakeLctWorkflowHandler>(r);
  // The path is set whatever the result, so a caller sees one even when applicationsXmlDownloaded
  // is false. Nothing is written there.
  n.downloadApplicationsXml = [r](std::string& path) {
    path = platform::UnderRoot("/tmp/applications.xml");
    r->add("AssetDownloader::downloadApplicationsXml");
    return r->applicationsXmlDownloaded;
  };
  // A test may install its own function in the record, for example to put files into the folder;
  // with none set the download succeeds and leaves the folder as it was.
  n.downloadPackage = [r](const std::string& manifestUrl, const std::string& folder) {
    r->add("AssetDownloader::downloadPackage(" + manifestUrl + "," + folder + ")");
    return r->downloadPackage ? r->downloadPackage(manifestUrl, folder) : true;
  };
  n.parseApplicationInfoXML = [r](TvdApplication& application, const std::string& path) {
    r->add("TvdApplication::parseApplicationInfoXML(" + path + ")");
    // Result 0 alone fills the application. With any other code, such as 2, its fields keep what
    // they held before.
    if (r->applicationInfoResult == 0) {
      application.bootstrapperVersion = r->bootstrapperVersion;
      application.bootstrapperManifestUrl = r->bootstrapperManifestUrl;
      application.tvdApplicationXml = r->tvdApplicationXml;
      application.tvdVersion = r->tvdVersion;
      application.tvdPlatform = r->tvdPlatform;
      application.totalAssetSize = r->totalAssetSize;
    }
    return r->applicationInfoResult;
  };
  // Fills in version and platform, and neither the bootstrapper fields nor the size, unlike the
  // parse above.
  n.parseApplicationInfoXMLFromPath = [r](TvdApplication& application, const std::string& path) {
    r->add("TvdApplication::parseApplicationInfoXMLFromPath(" + path + ")");
    if (!r->applicationInfoReadable)
      return false;
    application.tvdVersion = r->tvdVersion;
    application.tvdPlatform = r->tvdPlatform;
    return true;
  };
  n.launchInstallHelper = [r](CommBridge*, const std::string& pipeName) {
    r->add("ElevationManager::launchInstallHelper(" + pipeName + ")");
    return r->installHelperLaunched;
  };
  n.blessHelperTool = [r] {
    r->add("MessageGatewayMac::blessHelperTool");
    return true;
  };
  n.reBlessHelperToolUsingZEQ = [r] {
    r->add("HelperToolCommunicator::reBlessHelperToolUsingZEQ");
    return r->reBlessStatus;
  };
  n.installHelperHandshake = [r](CommBridge*, const std::string& pipeName) {
    r->add("InstallHelperInterface::handshake(" + pipeName + ")");
    return r->installHelperHandshake;
  };
  n.setActivationPolicy = [r](int32_t policy) {
    r->add("ApplicationShell::setActivationPolicy(" + std::to_string(policy) + ")");
  };
  // This answer and the two permission answers below add no entry, so checks of the temporary
  // folder do not show among the recorded calls.
  n.isTmpAccessible = [r] { return r->tmpAccessible; };
  // The call itself reports success; a test varies the permission text.
  n.getTmpDirectoryPermission = [r](std::string& permission) {
    permission = r->tmpPermission;
    return true;
  };
  n.getPrivateTmpDirectoryPermission = [r](std::string& permission) {
    permission = r->privateTmpPermission;
    return true;
  };
  return n;
}

}  // namespace coretest
