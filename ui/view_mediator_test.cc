#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api/testing/recording_fakes.h"
#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"
#include "ui/view_mediator_silent.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_ui_mac.h"

namespace {

using Strings = std::vector<std::string>;

// The operations not built yet, called through the seam: the real mediators
// log that they are not available; the recording fake records the call.
struct Case {
  std::function<void(IViewMediator&)> call;
  const char* unavailable;  // the real class's WARN line
  const char* recorded;     // the fake's record
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {[](IViewMediator& m) { m.sendMessageToView("showLCTProgress", "{}"); },
       "sendMessageToView(showLCTProgress): not available",
       "ViewMediator::sendMessageToView(showLCTProgress,{})"},
      {[](IViewMediator& m) { m.processMessageFromView("welcomeContinue", ""); },
       "processMessageFromView(welcomeContinue): not available",
       "ViewMediator::processMessageFromView(welcomeContinue,)"},
      {[](IViewMediator& m) { m.updateProductProgress(42); },
       "updateProductProgress: not available", "ViewMediator::updateProductProgress(42)"},
      {[](IViewMediator& m) { m.updateAsyncProgress(7); }, "updateAsyncProgress: not available",
       "ViewMediator::updateAsyncProgress(7)"},
      {[](IViewMediator& m) { m.updateProductExtractProgress(); },
       "updateProductExtractProgress: not available", "ViewMediator::updateProductExtractProgress"},
      {[](IViewMediator& m) { m.showLCTProgress(); }, "showLCTProgress: not available",
       "ViewMediator::showLCTProgress"},
      {[](IViewMediator& m) { m.showLCTComplete(); }, "showLCTComplete: not available",
       "ViewMediator::showLCTComplete"},
      {[](IViewMediator& m) { m.loadOnboarding("{\"error\":\"false\"}"); },
       "loadOnboarding: not available", "ViewMediator::loadOnboarding({\"error\":\"false\"})"},
      {[](IViewMediator& m) { m.loadSurvey("{}"); }, "loadSurvey: not available",
       "ViewMediator::loadSurvey({})"},
      {[](IViewMediator& m) { m.showOnboardingSpinner(); }, "showOnboardingSpinner: not available",
       "ViewMediator::showOnboardingSpinner"},
  };
  return cases;
}

TEST(ViewMediatorSeamTest, UnbuiltSendersLogNotAvailableAndTheFakeRecordsThem) {
  testsupport::LogCapture log;
  ViewMediatorUI windowed(0, nullptr);
  ViewMediatorSilent silent;
  auto record = std::make_shared<coretest::CallRecord>();
  coretest::FakeViewMediator fake(record, "ViewMediatorUI");
  for (const Case& c : Cases()) {
    for (IViewMediator* real :
         {static_cast<IViewMediator*>(&windowed), static_cast<IViewMediator*>(&silent)}) {
      log.clear();
      c.call(*real);
      EXPECT_EQ(log.messagesAt(nelvo::kLogWarn), Strings({c.unavailable}));
    }
    c.call(fake);
    EXPECT_EQ(record->calls().back(), c.recorded);
  }
  // Without translations a key reads as itself.
  EXPECT_EQ(windowed.getLocalizedString("vdq.error.generic"), "vdq.error.generic");
  EXPECT_EQ(fake.getLocalizedString("vdq.error.generic"), "text:vdq.error.generic");
}

TEST(ViewMediatorSeamTest, WithoutAWindowTheWindowOperationsAnswerThatThereIsNone) {
  testsupport::LogCapture log;
  ViewMediatorUIMac window;
  IViewMediatorUIMac& seam = window;
  EXPECT_EQ(seam.getMainWindow(), nullptr);
  seam.setCloseButtonEnabled(seam.getMainWindow(), false);
  EXPECT_EQ(seam.getWindowDimsArgument(), "");
  seam.bringApplicationToFront();
  EXPECT_EQ(log.messagesAt(nelvo::kLogWarn),
            Strings({"getMainWindow: not available", "getMainWindow: not available",
                     "setCloseButtonEnabled: not available", "getWindowDimsArgument: not available",
                     "bringApplicationToFront: not available"}));

  auto record = std::make_shared<coretest::CallRecord>();
  coretest::FakeViewMediatorUIMac fake(record);
  fake.setCloseButtonEnabled(fake.getMainWindow(), true);
  record->hasMainWindow = false;
  fake.setCloseButtonEnabled(fake.getMainWindow(), false);
  EXPECT_EQ(fake.getWindowDimsArgument(), "--dims=0:0:800:600:0");
  fake.bringApplicationToFront();
  EXPECT_EQ(record->calls(), Strings({"ViewMediatorUIMac::getMainWindow",
                                      "ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                                      "ViewMediatorUIMac::getMainWindow",
                                      "ViewMediatorUIMac::setCloseButtonEnabled(none,0)",
                                      "ViewMediatorUIMac::getWindowDimsArgument",
                                      "ViewMediatorUIMac::bringApplicationToFront"}));
}

}  // namespace
