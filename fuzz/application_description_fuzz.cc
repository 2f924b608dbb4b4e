// The package service's applications.xml, as the application description
// reads it: every application, package set and package, the sizes summed, the
// download location moved, and the log collector's node while log collection
// is on.
#include <memory>

#include "api/testing/fake_application_context.h"
#include "fuzz/fuzz_support.h"
#include "services/features_data.h"
#include "services/tvd_application.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static coretest::FakeApplicationContext* context = [] {
    auto* made = new coretest::FakeApplicationContext();
    made->featuresData = std::make_unique<FeaturesData>();
    made->config.initFromXml("<config><manifestUrl>https://m.invalid/m.xml</manifestUrl></config>");
    return made;
  }();
  context->featuresData->enableLCT = true;
  TvdApplication application;
  application.parseApplicationInfoXML(fuzz::ScratchFile("applications.xml", data, size));
  return 0;
}
