#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/api/services.h"

// The installer's feature flags; owned by the application context. Holds the
// log-collection settings: whether the service switched log collection on
// (`enableLCT`), for which error codes, the log collector's manifest URL and
// whether its consent box starts ticked.
//
// The gateway's reader thread writes the settings while the main, workflow and
// log-collection threads read them: the flags are atomics (on the seam), the
// two texts are copied in and out under a lock of their own.
class FeaturesData : public IFeaturesData {
 public:
  FeaturesData() = default;
  ~FeaturesData() override;

  // Takes the error codes of a feature's data text, a JSON object whose
  // "errorCodeList" member is the "|"-joined list. The list is replaced even
  // when the member is missing or empty. True when it is not empty now.
  bool parseLctErrorCodeList(const std::string& featureData);

  // `enableLCT` and a known manifest URL.
  bool isLctEnabled() override;
  // Log collection is enabled and one whole item of the list equals `errorCode`.
  bool isLctErrorCode(const std::string& errorCode) override;

  std::string getLctErrorCodeList() override;
  void setLctErrorCodeList(const std::string& list) override;
  std::string getLctManifestUrl() override;
  void setLctManifestUrl(const std::string& url) override;
  // Not available yet: logs so and leaves the flags as they are.
  void fetchFeatures() override;
  // Not available yet: logs so and answers none.
  std::vector<std::string> getRefProductList() override;

 private:
  std::mutex textsLock_;
  std::string lctErrorCodeList_;
  std::string lctManifestUrl_;
};
