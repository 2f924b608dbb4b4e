// The proxy dialog's answer is logged on entry like every page message: the
// installer log masks its credentials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/application_context.h"
#include "core/testing/context_fixture.h"
#include "testbed/support/test_support.h"
#include "ui/page_messages.h"

namespace {

class PageMessageLogTest : public coretest::ContextFixture {};

TEST_F(PageMessageLogTest, TheProxyAnswersCredentialsNeverReachTheLog) {
  // The trace marker in the user's log folder lets the entry lines through.
  const std::string logs = home_ + "/.local/state";
  testsupport::WriteFile(logs + "/KEP.trace", "");
  ApplicationContext* context = ApplicationContext::getInstance();
  context->viewMediator = context->neighbours().makeViewMediatorSilent();

  context->viewMediator->processMessageFromView(
      PageMessage::kProxyAlertLoginButtonClicked,
      R"({"userName":"ana.proxy","password":"Pr0xy-S3cret","rememberMe":"true"})");
  EXPECT_EQ(context->getProxyCredentials().userName, "ana.proxy");
  EXPECT_EQ(context->getProxyCredentials().password, "Pr0xy-S3cret");

  const std::string log = testsupport::ReadFile(logs + "/Vandry/TVD/KEP.log");
  EXPECT_NE(log.find("Processing message from view: proxyAlertLoginButtonClicked data:{"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("rememberMe":"true")"), std::string::npos) << log;
  EXPECT_EQ(log.find("ana.proxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pr0xy-S3cret"), std::string::npos) << log;
}

}  // namespace
