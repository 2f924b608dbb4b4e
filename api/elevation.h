#pragma once

#include <cstdint>
#include <string>

class CommandLineParser;

// The seams of the privileged-execution and hand-off classes (elevation/):
// what the core and the other neighbours call on them. Each real class
// derives from its seam.

// The failure tag of a parent whose administrator prompt was refused or
// failed: the one failure of the channel that leaves the user where they were.
inline constexpr char kElevationRefusedTag[] = "-processLaunchFailed";

// The channel between the two processes of a windowed run (`MessageGateway`).
class IMessageGateway {
 public:
  IMessageGateway() = default;
  virtual ~IMessageGateway() = default;
  IMessageGateway(const IMessageGateway&) = delete;
  IMessageGateway& operator=(const IMessageGateway&) = delete;

  // Sets up this process's end of the channel from the parsed command line.
  // False when the channel cannot be had.
  virtual bool InitMessageGateway(const CommandLineParser& commandLine) = 0;
  // Blocks until the reader thread has ended.
  virtual void waitForIpcThread() = 0;
  // Closes the pipe and joins the reader thread, for the teardown.
  virtual void closeGateway() = 0;
  // 0 not connected or closed, 1 the elevated child is being started, 2
  // connected.
  virtual int32_t getState() = 0;
  // Why the channel failed ("-commBridgeIPCFailed", ...); empty until then.
  virtual std::string getFailureTag() = 0;
  // Sends one packet to the other process: 0 sent; -4 without writing
  // anything when this process has no channel (a single-process run
  // included), or when it stays unconnected for a nominal second.
  virtual int32_t sendPacket(int32_t type, const std::string& payload) = 0;
  // Sends the context's proxy credentials to the other process.
  virtual void sendProxyData() = 0;
  // Stores the desktop-client version to install as the context's and sends
  // it to the other process.
  virtual void setTvdVersion(const std::string& version) = 0;
  // Stores the log collector's manifest URL as the feature flags' and, in the
  // elevated child, sends it to the parent.
  virtual void setLctManifestUrl(const std::string& url) = 0;
  // Sends the elevated child its start: the run's identifiers, the user's
  // values and the log-collection settings. Nothing in an administrator
  // parent.
  virtual void sendInitMessage() = 0;
  // Asks for a log collection carrying that error code: the child asks the
  // parent, the parent starts it.
  virtual void requestLctWorkflow(const std::string& lctErrorCode) = 0;
  // Hands a page message to the other process's view mediator: one from this
  // process's page (`fromView`) is handled there, any other is sent to the
  // page there. Lost without a report when it cannot be sent (a single-
  // process run, a channel never set up or still unconnected after 1 s).
  virtual void sendViewMediatorMessage(const std::string& name, const std::string& data,
                                       bool fromView) = 0;
};

// Launches the desktop service and the desktop client (`VDDManager`).
class IVDDManager {
 public:
  IVDDManager() = default;
  virtual ~IVDDManager() = default;
  IVDDManager(const IVDDManager&) = delete;
  IVDDManager& operator=(const IVDDManager&) = delete;

  // Starts the maker's desktop service once per process, re-pointing the
  // Install Helper to the pipe it is given; true when it started or had been.
  virtual bool launchTDS() = 0;
  // Starts the installed desktop client; true when every launch it made
  // started.
  virtual bool launchTVD(bool waitForUiLoad, bool repointInstallHelper, bool launchSilently,
                         bool passProductInfo) = 0;
  // Launches the desktop client once it is installed, as the run's state and
  // kind of installer ask; true when it started.
  virtual bool launchTVDAfterInstall() = 0;
  // Starts a new period of the wait for the desktop service's progress.
  virtual void resetTDSTimer() = 0;
  // The product information was put on a command line in this run.
  virtual bool isProductInfoXmlPassed() = 0;
  // The desktop client reports its apps view loaded.
  virtual void handleAppsLoadedMsg() = 0;
};

// Installs the products delivered beside a pre-delivered installer
// (`AsyncProductInstallManager`).
class IAsyncProductInstallManager {
 public:
  IAsyncProductInstallManager() = default;
  virtual ~IAsyncProductInstallManager() = default;
  IAsyncProductInstallManager(const IAsyncProductInstallManager&) = delete;
  IAsyncProductInstallManager& operator=(const IAsyncProductInstallManager&) = delete;

  // Remembers the pre-delivered layout's "products" folder.
  virtual void setProductsFolder(const std::string& folder) = 0;
  // Reads the products folder's "products.xml": the number of products it
  // lists (0 without the file), -1 when the file cannot be read.
  virtual int32_t parseProductsXml() = 0;
  // Not a plain pre-delivered source, and the desktop-client version to
  // install is 5.1 or later.
  virtual bool isAsyncInstallSupported() = 0;
  // Runs the set-up tool for each product read; true when it succeeded.
  virtual bool installAsyncProducts() = 0;
  // The run is ending: a set-up tool still running is asked to end (and
  // killed when it does not), and no other starts; any thread.
  virtual void stop() = 0;
  // A deployment event of the desktop service (its XML text), from the
  // messaging library's thread.
  virtual void handleDeploymentEvent(const std::string& data) = 0;
};

// Asks the desktop application to install, launch or cancel the product
// (`ProductInstallManager`).
class IProductInstallManager {
 public:
  IProductInstallManager() = default;
  virtual ~IProductInstallManager() = default;
  IProductInstallManager(const IProductInstallManager&) = delete;
  IProductInstallManager& operator=(const IProductInstallManager&) = delete;

  // Install (0), launch (1) or cancel (2); an install while a confirmation
  // waits answers it instead.
  virtual void productPerformAction(int32_t action) = 0;
  // Registers for the desktop service's status messages and waits for the
  // acknowledgement on a thread of its own.
  virtual void registerWithAppBL() = 0;
  // Starts a new period of the wait for the desktop service's statuses.
  virtual void resetAppsBLTimer() = 0;
  // A message of the desktop service: 0 the registration's acknowledgement
  // (text empty), 1 a status (its XML text).
  virtual void processAppsBLMsg(int32_t type, const std::string& text) = 0;
  // Enables or disables the main window's close button; nothing without one.
  virtual void updateCancelButtonState(bool enabled) = 0;
  // Shows the error dialog of a desktop-service error code (405: the platform
  // is not eligible) with its parameter, and ends the status wait.
  virtual void getErrorStringKey(int32_t code, const std::string& parameter) = 0;
  // An installation error dialog or a confirmation is up.
  virtual bool isErrorOrConfirmationShown() = 0;
  // Ends both waits and joins their threads, for the teardown: they call the
  // workflow, the view mediator and the launcher.
  virtual void stop() = 0;
};

// The run's use of the messaging library (`TrellanWrapperHelper`); its
// destructor closes the library.
class ITrellanWrapperHelper {
 public:
  ITrellanWrapperHelper() = default;
  virtual ~ITrellanWrapperHelper() = default;
  ITrellanWrapperHelper(const ITrellanWrapperHelper&) = delete;
  ITrellanWrapperHelper& operator=(const ITrellanWrapperHelper&) = delete;

  // Loads the library and registers the installer as its client; true when
  // that is done (also when it was already).
  virtual bool initialize() = 0;
  // Closes the library ahead of the teardown, so none of its callbacks reaches
  // a manager being destroyed. Nothing when it was never initialised.
  virtual void close() = 0;
  // Sends one suite message to the desktop service; `data` may be empty.
  virtual void sendTrellanMessage(const std::string& name, const std::string& data) = 0;
};

// Runs the log collector (`LctWorkflowHandler`); its destructor stops a
// running collection.
class ILctWorkflowHandler {
 public:
  ILctWorkflowHandler() = default;
  virtual ~ILctWorkflowHandler() = default;
  ILctWorkflowHandler(const ILctWorkflowHandler&) = delete;
  ILctWorkflowHandler& operator=(const ILctWorkflowHandler&) = delete;

  // Starts a log collection for that error code text (recorded with the
  // user's quit feedback): sets the workflow's log-collection flag, shows the
  // progress screen and runs the collector on a thread of its own, which
  // reports the outcome as an ingest event.
  virtual void startLctWorkflow(const std::string& errorCodeText) = 0;
};
