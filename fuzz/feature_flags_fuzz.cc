// The feature-flag service's reply, as the feature flags apply it: the entries,
// the self-update data (JSON) with its ranges, the reference products (XML)
// and the log-collection data.
#include <memory>

#include "api/testing/fake_application_context.h"
#include "fuzz/fuzz_support.h"
#include "services/features_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static coretest::FakeApplicationContext* context = [] {
    auto* made = new coretest::FakeApplicationContext();
    made->config.initFromXml("<config><sapCode>XYZ</sapCode></config>");
    return made;
  }();
  (void)context;
  FeaturesData features;
  features.featureXml = fuzz::Text(data, size);
  features.checkFeatureList();
  return 0;
}
