// The desktop service's status messages (text from a peer process), as the
// product installation reads them for the configured product, confirmations
// and their buttons included.
#include "api/testing/fake_application_context.h"
#include "elevation/product_install_manager.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static coretest::FakeApplicationContext* context = [] {
    auto* made = new coretest::FakeApplicationContext();
    made->config.initFromXml("<config><sapCode>PHSP</sapCode></config>");
    return made;
  }();
  static ProductInstallManager* manager = new ProductInstallManager();
  (void)context;
  AppsBLStatusMsg statusMsg;
  manager->parseStatusMsg(fuzz::Text(data, size), statusMsg);
  return 0;
}
