// The products installed alongside the requested one: the pre-delivered
// layout's list run through the Setup tool's double (a second process that
// records its arguments and the driver file it was handed), and the desktop
// service's deployment events as the messaging library's thread hands them
// over (recording fakes of the core's interface).
#include "elevation/async_product_install_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "nelvoutils/known_folders.h"
#include "platform/host_root.h"
#include "platform/timing.h"
#include "testbed/fixtures/recorded_doubles.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Strings = std::vector<std::string>;

// Each test prepares one input (a version and source on the fake context, a list on disk or an
// event text), calls the manager, and compares its result with the calls kept in the shared
// record, the Setup double's runs and the log. The manager is handed no context; its page updates
// and timer resets show up in the record of the fake context that lives beside it. The install
// tests set the folder and parse the list first, because installing works on the parsed paths. The
// root and the time scale are process-wide, so they are set before and restored after each test.
class AsyncProductInstallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    platform::SetRootForTesting(dir_.path() + "/root");
  }
  void TearDown() override {
    platform::SetRootForTesting("");
    platform::Timing::SetScaleForTesting(1);
  }

  std::string Products() const { return dir_.path() + "/layout/products"; }

  // products.xml listing these driver paths, each laid out unless it is
  // named "missing...".
  void Layout(const Strings& drivers) {
    std::string xml = "<Products>";
    for (const std::string& driver : drivers) {
      xml += "<Product><DriverXmlPath>" + driver + "</DriverXmlPath></Product>";
      // An entry starting with "missing" is listed but not written. One containing ".." is skipped
      // too, so this helper writes nothing outside the products folder: "../outside.xml" would
      // land in layout/. A test that needs such a file writes it itself.
      if (driver.rfind("missing", 0) != 0 && driver.find("..") == std::string::npos)
        testsupport::WriteFile(Products() + "/" + driver, "<driver/>");
    }
    testsupport::WriteFile(Products() + "/products.xml", xml + "</Products>");
  }

  // The Setup tool's double where the installer runs it: a driver file in a
  // folder named "fails" ends it with 1.
  void InstallSetup() {
    std::string folder;
    // A failed ASSERT here returns from this helper only; the calling test is marked failed but
    // goes on without the double.
    ASSERT_TRUE(
        NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kDesktopCommonFolder, folder));
    setup_.Install(folder + "/Tarnox/Setup", 0, {{"fails", 1}});
  }
  // The arguments one run must record, in this order. The driver path is the folder and the list
  // entry joined by a single "/", not normalised, so a test names the entry exactly as
  // products.xml has it.
  Strings Run(const std::string& driver) const {
    return {"--install=1", "--driverXML=" + Products() + "/" + driver};
  }

  // Returns whole call texts in the order they were made, value included, so one comparison covers
  // the count, the order and the values.
  Strings PageValues() const { return record_->callsStartingWith("ViewMediator::updateAsync"); }

  // An empty progress leaves the element out altogether instead of sending an empty one; the
  // Start, End and Error rows rely on this.
  void Event(const std::string& code, const std::string& type, const std::string& progress = "") {
    manager_.handleDeploymentEvent(
        "<message><productCode>" + code + "</productCode><eventType>" + type + "</eventType>" +
        (progress.empty() ? "" : "<progress>" + progress + "</progress>") + "</message>");
  }

  // Members are built in this order and destroyed in reverse: the folder must outlive the double
  // that records into it, and the context must outlive the page fake installed in it.
  testsupport::TempDir dir_;
  testbed::SetupToolDouble setup_{dir_ / "setup.jsonl"};
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator& page_{uitest::InstallRecordingViewMediator(context_)};
  AsyncProductInstallManager manager_;
  testsupport::LogCapture log_;
};

// The version parts are compared as numbers, so "10.2" qualifies although its first digit is below
// 5. "5.0.3" fails on its minor 0, whatever follows. 5.1 passes from source 0 and fails from
// source 1, so the source alone can refuse.
TEST_F(AsyncProductInstallManagerTest, SupportByDesktopClientVersionAndSource) {
  const struct {
    const char* version;
    int32_t source;
    bool supported;
  } cases[] = {{"5.0.3", 0, false}, {"6.0", 0, false}, {"5.1", 0, true},  {"10.2", 0, true},
               {"4.9", 0, false},   {"", 0, false},    {"5.1", 1, false}, {"6.2", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " source " + std::to_string(c.source));
    context_.tvdVersion = c.version;
    context_.installSource = c.source;
    EXPECT_EQ(manager_.isAsyncInstallSupported(), c.supported);
  }
}

TEST_F(AsyncProductInstallManagerTest, TheLayoutsProductsList) {
  Layout({"a/driver.xml", "b/driver.xml", "c/driver.xml"});
  for (const std::string& folder : {Products(), Products() + "/"}) {
    SCOPED_TRACE(folder);
    // A new manager for each folder, so the count cannot include paths left from the earlier pass.
    AsyncProductInstallManager manager;
    manager.setProductsFolder(folder);
    EXPECT_EQ(manager.parseProductsXml(), 3);
    EXPECT_EQ(manager.driverXmlPaths, (Strings{"a/driver.xml", "b/driver.xml", "c/driver.xml"}));
  }
  // A list that lists nothing is no products; one that cannot be read is a failure.
  const struct {
    const char* name;
    const char* content;  // null: no file
    int32_t count;
  } none[] = {{"missing", nullptr, 0},
              {"no driver paths", "<Products><Product><Name>x</Name></Product></Products>", 0},
              {"not xml", "<Products><Product>", -1},
              {"empty", "", -1}};
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.path() + "/" + c.name;
    // Null leaves the folder without the file, which counts as 0. An empty text still writes a
    // file, and one without a root element is no XML, hence -1.
    if (c.content != nullptr)
      testsupport::WriteFile(folder + "/products.xml", c.content);
    AsyncProductInstallManager manager;
    manager.setProductsFolder(folder);
    EXPECT_EQ(manager.parseProductsXml(), c.count);
    EXPECT_TRUE(manager.driverXmlPaths.empty());
  }
  AsyncProductInstallManager unset;
  EXPECT_EQ(unset.parseProductsXml(), 0);
}

TEST_F(AsyncProductInstallManagerTest, RunsTheSetupToolForEachProductInTurn) {
  InstallSetup();
  Layout({"a/driver.xml", "b/driver.xml", "c/driver.xml"});
  manager_.setProductsFolder(Products());
  ASSERT_EQ(manager_.parseProductsXml(), 3);
  EXPECT_TRUE(manager_.installAsyncProducts());
  // Two values per product: k * 100 / 3 rounded down, less one, and then that number itself. For
  // the second product 200 / 3 gives 66, so 65 and 66; the third ends on 99 and 100.
  EXPECT_EQ(
      PageValues(),
      (Strings{"ViewMediator::updateAsyncProgress(32)", "ViewMediator::updateAsyncProgress(33)",
               "ViewMediator::updateAsyncProgress(65)", "ViewMediator::updateAsyncProgress(66)",
               "ViewMediator::updateAsyncProgress(99)", "ViewMediator::updateAsyncProgress(100)"}));
  EXPECT_EQ(setup_.Runs(),
            (std::vector<Strings>{Run("a/driver.xml"), Run("b/driver.xml"), Run("c/driver.xml")}));
  // Each run was handed its product's driver file, readable.
  using Driver = testbed::SetupToolDouble::Driver;
  EXPECT_EQ(setup_.Drivers(), (std::vector<Driver>{{Products() + "/a/driver.xml", "a", true},
                                                   {Products() + "/b/driver.xml", "b", true},
                                                   {Products() + "/c/driver.xml", "c", true}}));
}

// The good product comes last on purpose of the check: it runs only if the loop goes on after a
// missing file, a failing run and a path outside the folder, while the overall result still stays
// false.
TEST_F(AsyncProductInstallManagerTest, AFailedProductLeavesTheOthersToRun) {
  InstallSetup();
  Layout({"missing/driver.xml", "fails/driver.xml", "../outside.xml", "ok/driver.xml"});
  // The file exists, so its absence cannot be the reason for passing over "../outside.xml"; only
  // its place outside the products folder can.
  testsupport::WriteFile(dir_.path() + "/layout/outside.xml", "<driver/>");
  manager_.setProductsFolder(Products());
  ASSERT_EQ(manager_.parseProductsXml(), 4);
  EXPECT_FALSE(manager_.installAsyncProducts());
  EXPECT_EQ(setup_.Runs(), (std::vector<Strings>{Run("fails/driver.xml"), Run("ok/driver.xml")}));
  // Four entries at two values each: the bar moves on for the entries that never started a run as
  // well.
  EXPECT_EQ(PageValues().size(), 8u);
  EXPECT_TRUE(log_.contains("Found async product entry " + Products() +
                            "/missing/driver.xml but path doesn't exist"));
  EXPECT_TRUE(log_.contains("Error occured while trying to install async product from " +
                            Products() +
                            "/fails/driver.xml with return code : 1 and error code : 0"));
}

// The bar's value fits 10 + 0.9 * progress, rounded down: 0 gives 10, 55 gives 59 (from 59.5) and
// 99 gives 99 (from 99.1). Progress 100 draws nothing and moves the workflow on, as End and Error
// do. An open dialog holds back the bar but not the timer reset. An unknown type or a product code
// in lower case has no effect at all.
TEST_F(AsyncProductInstallManagerTest, DeploymentEventsWhileTheWorkflowWaitsForThem) {
  IWorkflowManager& workflow = *context_.getWorkflowManager();
  const struct {
    const char* code;
    const char* type;
    const char* progress;
    bool dialogUp;
    const char* page;  // the bar's value, or empty for none
    bool reset;
    bool moves;
  } cases[] = {
      {"ASYNC", "Start", "", false, "", true, false},
      {"ASYNC", "Progress", "0", false, "10", true, false},
      {"ASYNC", "Progress", "55", false, "59", true, false},
      {"ASYNC", "Progress", "99", false, "99", true, false},
      {"ASYNC", "Progress", "40 percent", true, "", true, false},
      {"ASYNC", "Progress", "100", false, "", true, true},
      {"ASYNC", "End", "", false, "", true, true},
      {"ASYNC", "Error", "", false, "", true, true},
      {"ASYNC", "Finished", "", false, "", false, false},
      {"async", "End", "", false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.type + " " + c.progress);
    // Some rows leave INSTALL_PRODUCT behind, so each row starts again from the waiting state,
    // with its own dialog flag and an emptied record.
    workflow.setCurrentState(INSTALLING_ASYNC_PRODUCT);
    record_->errorOrConfirmationShown = c.dialogUp;
    record_->clearCalls();
    Event(c.code, c.type, c.progress);
    EXPECT_EQ(PageValues(),
              std::string(c.page).empty()
                  ? Strings{}
                  : Strings{"ViewMediator::updateAsyncProgress(" + std::string(c.page) + ")"});
    EXPECT_EQ(record_->contains("VDDManager::resetTDSTimer"), c.reset);
    EXPECT_EQ(workflow.getCurrentState(), c.moves ? INSTALL_PRODUCT : INSTALLING_ASYNC_PRODUCT);
  }

  // Outside the waiting state, and text that is no event.
  workflow.setCurrentState(INSTALL_PRODUCT);
  // Emptied once for the three inputs that follow, so the closing checks cover the late event, the
  // cut-off text and the empty text together.
  record_->clearCalls();
  Event("ASYNC", "Progress", "50");
  EXPECT_TRUE(log_.contains("Got progress message after Async product installation is done."));
  workflow.setCurrentState(INSTALLING_ASYNC_PRODUCT);
  manager_.handleDeploymentEvent("<message><productCode>ASYNC");
  manager_.handleDeploymentEvent("");
  EXPECT_TRUE(log_.contains("Not able to parse Async Progress Msg : <message><productCode>ASYNC "));
  EXPECT_TRUE(log_.contains("Async Msg string is Empty "));
  EXPECT_TRUE(PageValues().empty());
  EXPECT_FALSE(record_->contains("VDDManager::resetTDSTimer"));
  // Had an unreadable text been taken for an Error event, the state would be INSTALL_PRODUCT here.
  EXPECT_EQ(workflow.getCurrentState(), INSTALLING_ASYNC_PRODUCT);
}

}  // namespace
