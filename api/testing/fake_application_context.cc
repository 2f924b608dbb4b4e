/*
 * Builds the recording fakes around one shared call record, so a test can read the calls to the
 * context and to its managers in a single order. The object makes itself the run's context once
 * its members exist and withdraws when it goes.
 */
#include "api/testing/fake_application_context.h"

namespace coretest {

// `record` is declared first and therefore initialised first; the fakes take it rather than `r`,
// which has been moved from. `viewMediator` is not set here and stays null until a test supplies
// one.
FakeApplicationContext::FakeApplicationContext(Record r)
    : record(std::move(r)),
      userProfile(std::make_unique<FakeUserProfile>(record)),
      messageGateway(std::make_unique<FakeMessageGateway>(record)),
      workflowManager(std::make_unique<FakeWorkflowManager>(record)),
      surveyManager(std::make_unique<FakeSurveyManager>(record)),
      compatibilityCheck(std::make_unique<FakeCompatibilityCheck>(record)),
      productsData(std::make_unique<FakeProductsData>(record)),
      featuresData(std::make_unique<FakeFeaturesData>(record)),
      assetDownloader(std::make_unique<FakeAssetDownloader>(record)),
      asyncProductInstallManager(std::make_unique<FakeAsyncProductInstallManager>(record)),
      trellanWrapperHelper(std::make_unique<FakeTrellanWrapperHelper>(record)),
      vddManager(std::make_unique<FakeVDDManager>(record)),
      onboardingCarouselManager(std::make_unique<FakeOnboardingCarouselManager>(record)),
      productInstallManager(std::make_unique<FakeProductInstallManager>(record)),
      viewMediatorUIMac(std::make_unique<FakeViewMediatorUIMac>(record)),
      lctWorkflowHandler(std::make_unique<FakeLctWorkflowHandler>(record)),
      messagingClientConfig(std::make_unique<FakeMessagingClientConfig>(record)) {
  setInstance(this);
}

FakeApplicationContext::~FakeApplicationContext() {
  // If a second context was made meanwhile, it is the instance now and must stay installed when
  // this one goes.
  if (getInstance() == this)
    setInstance(nullptr);
}

std::string FakeApplicationContext::getTempExtractionPath() {
  record->add("FakeApplicationContext::getTempExtractionPath");
  return temporaryFolder;
}

void FakeApplicationContext::endRun() {
  record->add("FakeApplicationContext::endRun");
  if (onEndRun)
    onEndRun();
}

}  // namespace coretest
