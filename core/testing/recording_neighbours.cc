#include "core/testing/recording_neighbours.h"

#include <algorithm>

#include "analytics/ingest_wrapper.h"
#include "analytics/qev_wrapper.h"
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
#include "ui/messaging_client_config.h"
#include "ui/view_mediator_base.h"

namespace coretest {

void CallRecord::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallRecord::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> CallRecord::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls()) {
    if (call.compare(0, prefix.size(), prefix) == 0)
      found.push_back(call);
  }
  return found;
}

void CallRecord::addPacket(int32_t type, std::string payload) {
  std::lock_guard lock(mutex_);
  packets_.emplace_back(type, std::move(payload));
}

std::vector<std::pair<int32_t, std::string>> CallRecord::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

bool CallRecord::contains(const std::string& call) const {
  const std::vector<std::string> all = calls();
  return std::find(all.begin(), all.end(), call) != all.end();
}

namespace {

using Record = std::shared_ptr<CallRecord>;

// Records its making and its end under `name`.
class Lifetime {
 public:
  Lifetime(Record record, std::string name) : record_(std::move(record)), name_(std::move(name)) {
    record_->add("+" + name_);
  }
  ~Lifetime() { record_->add("~" + name_); }
  CallRecord& record() const { return *record_; }

 private:
  Record record_;
  std::string name_;
};

std::string Flag(bool value) {
  return value ? "1" : "0";
}

class FakeUserProfile : public UserProfile {
 public:
  explicit FakeUserProfile(Record r) : life_(std::move(r), "UserProfile") {}
  void initSignInConfig(const std::string& environment) override {
    life_.record().add("UserProfile::initSignInConfig(" + environment + ")");
  }
  int32_t getNetworkState(bool force) override {
    life_.record().add("UserProfile::getNetworkState(" + Flag(force) + ")");
    return life_.record().networkState.load();
  }

 private:
  Lifetime life_;
};

class FakeMessageGateway : public MessageGateway {
 public:
  explicit FakeMessageGateway(Record r) : life_(std::move(r), "MessageGateway") {}
  bool InitMessageGateway(const CommandLineParser&) override {
    life_.record().add("MessageGateway::InitMessageGateway");
    return life_.record().initMessageGatewayResult;
  }
  void waitForIpcThread() override { life_.record().add("MessageGateway::waitForIpcThread"); }
  void closeGateway() override { life_.record().add("MessageGateway::closeGateway"); }
  int32_t getState() override { return life_.record().gatewayState.load(); }
  std::string getFailureTag() override { return life_.record().gatewayFailureTag; }
  int32_t sendPacket(int32_t type, const std::string& payload) override {
    life_.record().add("MessageGateway::sendPacket(" + std::to_string(type) + ")");
    life_.record().addPacket(type, payload);
    return 0;
  }
  void sendProxyData() override { life_.record().add("MessageGateway::sendProxyData"); }
  void requestLctWorkflow(const std::string& code) override {
    life_.record().add("MessageGateway::requestLctWorkflow(" + code + ")");
  }

 private:
  Lifetime life_;
};

class FakeWorkflowManager : public WorkflowManager {
 public:
  FakeWorkflowManager(Record r, WorkflowOwner& owner)
      : WorkflowManager(owner), life_(std::move(r), "WorkflowManager") {}
  bool StartWorkflow() override {
    life_.record().add("WorkflowManager::StartWorkflow");
    return WorkflowManager::StartWorkflow();
  }
  int32_t waitForWorkflowThread() override {
    life_.record().add("WorkflowManager::waitForWorkflowThread");
    return WorkflowManager::waitForWorkflowThread();
  }
  bool initializeApplicationXML(const std::string& path) override {
    life_.record().add("WorkflowManager::initializeApplicationXML(" + path + ")");
    return true;
  }

 private:
  Lifetime life_;
};

class FakeVDDManager : public VDDManager {
 public:
  explicit FakeVDDManager(Record r) : life_(std::move(r), "VDDManager") {}
  bool launchTVD(bool a, bool b, bool c, bool d) override {
    life_.record().add("VDDManager::launchTVD(" + Flag(a) + "," + Flag(b) + "," + Flag(c) + "," +
                       Flag(d) + ")");
    return true;
  }

 private:
  Lifetime life_;
};

class FakeAsyncProductInstallManager : public AsyncProductInstallManager {
 public:
  explicit FakeAsyncProductInstallManager(Record r)
      : life_(std::move(r), "AsyncProductInstallManager") {}
  void setProductsFolder(const std::string& folder) override {
    life_.record().add("AsyncProductInstallManager::setProductsFolder(" + folder + ")");
  }

 private:
  Lifetime life_;
};

class FakeTrellanWrapperHelper : public TrellanWrapperHelper {
 public:
  explicit FakeTrellanWrapperHelper(Record r) : life_(std::move(r), "TrellanWrapperHelper") {}
  void close() override { life_.record().add("TrellanWrapperHelper::close"); }

 private:
  Lifetime life_;
};

std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts)
    joined += (joined.empty() ? "" : "|") + text;
  return joined;
}

// Records every sender as "ViewMediator::<sender>(<arguments>)".
class FakeViewMediator : public ViewMediatorBase {
 public:
  FakeViewMediator(Record r, std::string name) : life_(std::move(r), std::move(name)) {}
  void showStatusScreen(int32_t type) override { add("showStatusScreen(" + N(type) + ")"); }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    add("setProxyCredentials(" + user + "," + password + ")");
  }
  void startSignIn() override { add("startSignIn"); }
  void updateTVDProgress(int32_t percent) override { add("updateTVDProgress(" + N(percent) + ")"); }
  void showProxyAlert() override { add("showProxyAlert"); }
  void showQuitConfirmation() override { add("showQuitConfirmation"); }
  void showLCTQuitConfirm() override { add("showLCTQuitConfirm"); }
  void showErrorAlert(const std::string& key, int32_t buttons, const std::string& code,
                      const std::string& parameter, const std::string& title,
                      const std::string& link, bool append, const std::vector<std::string>& fixes,
                      const std::string& description) override {
    add("showErrorAlert(" + key + "," + N(buttons) + "," + code + "," + parameter + "," + title +
        "," + link + "," + Flag(append) + "," + Join(fixes) + "," + description + ")");
  }
  void showConfirmationAlert(const std::string& key, const std::string& title,
                             const std::string& parameter, int32_t buttons) override {
    add("showConfirmationAlert(" + key + "," + title + "," + parameter + "," + N(buttons) + ")");
  }
  void showIncompatibilityAlert(const std::string& key, const std::string& title,
                                const std::string& code, int32_t buttons,
                                const std::vector<std::string>& details) override {
    add("showIncompatibilityAlert(" + key + "," + title + "," + code + "," + N(buttons) + "," +
        Join(details) + ")");
  }

 private:
  static std::string N(int32_t value) { return std::to_string(value); }
  void add(const std::string& call) { life_.record().add("ViewMediator::" + call); }
  Lifetime life_;
};

class FakeProductInstallManager : public ProductInstallManager {
 public:
  explicit FakeProductInstallManager(Record r) : life_(std::move(r), "ProductInstallManager") {}
  void productPerformAction(int32_t action) override {
    life_.record().add("ProductInstallManager::productPerformAction(" + std::to_string(action) +
                       ")");
  }

 private:
  Lifetime life_;
};

// A neighbour whose only recorded facts are its making and its end.
template <typename Base>
class Plain : public Base {
 public:
  Plain(Record r, std::string name) : life_(std::move(r), std::move(name)) {}

 private:
  Lifetime life_;
};

template <typename Base>
Neighbours::Maker<Base> MakePlain(Record r, const char* name) {
  return [r, name] { return std::unique_ptr<Base>(std::make_unique<Plain<Base>>(r, name)); };
}

template <typename Base, typename Fake>
Neighbours::Maker<Base> MakeFake(Record r) {
  return [r] { return std::unique_ptr<Base>(std::make_unique<Fake>(r)); };
}

class FakeQEVWrapper : public QEVWrapper {
 public:
  explicit FakeQEVWrapper(Record r) : life_(std::move(r), "QEVWrapper") {}
  bool sendServiceEvent(const std::string& eventType) override {
    life_.record().add("QEVWrapper::sendServiceEvent(" + eventType + ")");
    return true;
  }
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    life_.record().add("QEVWrapper::setProxyCredentials(" + user + "," + password + ")");
  }
  void sendQuitEvent() override { life_.record().add("QEVWrapper::sendQuitEvent"); }
  void sendDownloadRetryEvent(const std::string& name) override {
    life_.record().add("QEVWrapper::sendDownloadRetryEvent(" + name + ")");
  }
  std::string getStatusName(int32_t code) override {
    return code == 206 ? "QFX_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE" : "";
  }

 private:
  Lifetime life_;
};

class FakeIngestWrapper : public IngestWrapper {
 public:
  explicit FakeIngestWrapper(Record r) : life_(std::move(r), "IngestWrapper") {}
  void setProxyCredentials(const std::string& user, const std::string& password) override {
    life_.record().add("IngestWrapper::setProxyCredentials(" + user + "," + password + ")");
  }
  void sendQuitEvent() override { life_.record().add("IngestWrapper::sendQuitEvent"); }
  void initialize(bool preDeliveredLayout) override {
    life_.record().add("IngestWrapper::initialize(" + Flag(preDeliveredLayout) + ")");
  }
  bool sendEvent(const std::string& tag, const std::string& subcategory, const std::string& type,
                 const std::string& subtype, const std::string& value,
                 const EventParams&) override {
    life_.record().add("IngestWrapper::sendEvent(" + tag + "," + subcategory + "," + type + "," +
                       subtype + "," + value + ")");
    return true;
  }
  bool sendErrorEvent(const std::string& tag, const std::string& subcategory,
                      const std::string& subtype, int32_t errorCode, const std::string& errorType,
                      const std::string& description, int32_t subErrorCode,
                      const EventParams&) override {
    life_.record().add("IngestWrapper::sendErrorEvent(" + tag + "," + subcategory + "," + subtype +
                       "," + std::to_string(errorCode) + "," + errorType + "," + description + "," +
                       std::to_string(subErrorCode) + ")");
    return true;
  }

 private:
  Lifetime life_;
};

}  // namespace

Neighbours RecordingNeighbours(Record r) {
  Neighbours n;
  n.makeUserProfile = MakeFake<UserProfile, FakeUserProfile>(r);
  n.makeMessageGateway = MakeFake<MessageGateway, FakeMessageGateway>(r);
  n.makeWorkflowManager = [r](WorkflowOwner& owner) {
    return std::unique_ptr<WorkflowManager>(std::make_unique<FakeWorkflowManager>(r, owner));
  };
  n.makeSurveyManager = MakePlain<SurveyManager>(r, "SurveyManager");
  n.makeCompatibilityCheck = MakePlain<CompatibilityCheck>(r, "CompatibilityCheck");
  n.makeProductsData = MakePlain<ProductsData>(r, "ProductsData");
  n.makeFeaturesData = MakePlain<FeaturesData>(r, "FeaturesData");
  n.makeAsyncProductInstallManager =
      MakeFake<AsyncProductInstallManager, FakeAsyncProductInstallManager>(r);
  n.makeTrellanWrapperHelper = MakeFake<TrellanWrapperHelper, FakeTrellanWrapperHelper>(r);
  n.makeVDDManager = MakeFake<VDDManager, FakeVDDManager>(r);
  n.makeViewMediatorSilent = [r] {
    return std::unique_ptr<ViewMediatorBase>(
        std::make_unique<FakeViewMediator>(r, "ViewMediatorSilent"));
  };
  n.makeViewMediatorUI = [r](int, char**) {
    return std::unique_ptr<ViewMediatorBase>(
        std::make_unique<FakeViewMediator>(r, "ViewMediatorUI"));
  };
  n.makeProductInstallManager = MakeFake<ProductInstallManager, FakeProductInstallManager>(r);
  n.makeOnboardingCarouselManager =
      MakePlain<OnboardingCarouselManager>(r, "OnboardingCarouselManager");
  n.makeMessagingClientConfig = MakePlain<MessagingClientConfig>(r, "MessagingClientConfig");
  n.makeOtherInstallerHandler = MakePlain<OtherInstallerHandler>(r, "OtherInstallerHandler");
  n.makeLctWorkflowHandler = MakePlain<LctWorkflowHandler>(r, "LctWorkflowHandler");
  n.loadTranslations = [r](std::string& locale) {
    r->add("ViewMediatorUIMac::loadTranslations(" + locale + ")");
  };
  n.runApplication = [r] {
    r->add("ViewMediatorUIMac::runApplication");
    if (r->duringRunApplication)
      r->duringRunApplication();
    return r->runApplicationResult;
  };
  n.blessHelperTool = [r] { r->add("MessageGatewayMac::blessHelperTool"); };
  n.isTmpAccessible = [r] { return r->tmpAccessible; };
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

void InstallRecordingAnalytics(Record r) {
  QEVWrapper::setInstanceForTesting(std::make_unique<FakeQEVWrapper>(r));
  IngestWrapper::setInstanceForTesting(std::make_unique<FakeIngestWrapper>(r));
}

}  // namespace coretest
