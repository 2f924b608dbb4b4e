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

 private:
  Lifetime life_;
};

class FakeWorkflowManager : public WorkflowManager {
 public:
  FakeWorkflowManager(Record r, const std::atomic<bool>& terminate)
      : WorkflowManager(terminate), life_(std::move(r), "WorkflowManager") {}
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

 private:
  Lifetime life_;
};

class FakeIngestWrapper : public IngestWrapper {
 public:
  explicit FakeIngestWrapper(Record r) : life_(std::move(r), "IngestWrapper") {}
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
  n.makeWorkflowManager = [r](const std::atomic<bool>& terminate) {
    return std::unique_ptr<WorkflowManager>(std::make_unique<FakeWorkflowManager>(r, terminate));
  };
  n.makeSurveyManager = MakePlain<SurveyManager>(r, "SurveyManager");
  n.makeCompatibilityCheck = MakePlain<CompatibilityCheck>(r, "CompatibilityCheck");
  n.makeProductsData = MakePlain<ProductsData>(r, "ProductsData");
  n.makeFeaturesData = MakePlain<FeaturesData>(r, "FeaturesData");
  n.makeAsyncProductInstallManager =
      MakeFake<AsyncProductInstallManager, FakeAsyncProductInstallManager>(r);
  n.makeTrellanWrapperHelper = MakeFake<TrellanWrapperHelper, FakeTrellanWrapperHelper>(r);
  n.makeVDDManager = MakeFake<VDDManager, FakeVDDManager>(r);
  n.makeViewMediatorSilent = MakePlain<ViewMediatorBase>(r, "ViewMediatorSilent");
  n.makeViewMediatorUI = [r](int, char**) {
    return std::unique_ptr<ViewMediatorBase>(
        std::make_unique<Plain<ViewMediatorBase>>(r, "ViewMediatorUI"));
  };
  n.makeProductInstallManager = MakePlain<ProductInstallManager>(r, "ProductInstallManager");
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
  return n;
}

void InstallRecordingAnalytics(Record r) {
  QEVWrapper::setInstanceForTesting(std::make_unique<FakeQEVWrapper>(r));
  IngestWrapper::setInstanceForTesting(std::make_unique<FakeIngestWrapper>(r));
}

}  // namespace coretest
