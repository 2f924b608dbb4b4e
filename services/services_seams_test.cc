// The services classes reach the core only through its interface: these tests
// link the library and the recording fakes, never the core.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/application_context.h"
#include "api/testing/fake_application_context.h"
#include "services/compatibility_check.h"
#include "services/features_data.h"
#include "services/onboarding_carousel_manager.h"
#include "services/products_data.h"
#include "services/survey_manager.h"

namespace {

// The managers a test puts in the context are the ones every neighbour
// reaches, and they go with the context.
TEST(ServicesSeamsTest, TheRealManagersAreReachedThroughTheRunsContext) {
  auto record = std::make_shared<coretest::CallRecord>();
  {
    coretest::FakeApplicationContext context(record);
    context.productsData = std::make_unique<ProductsData>();
    context.featuresData = std::make_unique<FeaturesData>();
    context.compatibilityCheck = std::make_unique<CompatibilityCheck>();
    context.surveyManager = std::make_unique<SurveyManager>();
    context.onboardingCarouselManager = std::make_unique<OnboardingCarouselManager>();

    IApplicationContext* run = IApplicationContext::getInstance();
    EXPECT_NE(dynamic_cast<ProductsData*>(run->getProductsData()), nullptr);
    EXPECT_NE(dynamic_cast<FeaturesData*>(run->getFeaturesData()), nullptr);
    EXPECT_NE(dynamic_cast<CompatibilityCheck*>(run->getCompatibilityCheck()), nullptr);
    EXPECT_NE(dynamic_cast<SurveyManager*>(run->getSurveyManager()), nullptr);
    EXPECT_NE(dynamic_cast<OnboardingCarouselManager*>(run->getOnboardingCarouselManager()),
              nullptr);
    // The fakes they replaced are gone; the others stay.
    EXPECT_TRUE(record->contains("~ProductsData"));
    EXPECT_FALSE(record->contains("~VDDManager"));

    // What the services read of the run.
    context.processorKind = 2;
    context.config.setValue("sapCode", "phsp");
    EXPECT_TRUE(run->isRunningTranslated());
    EXPECT_EQ(run->config.getSapCode(), "PHSP");
  }
  EXPECT_TRUE(record->contains("~VDDManager"));
  EXPECT_EQ(IApplicationContext::getInstance(), nullptr);
}

}  // namespace
