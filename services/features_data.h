#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/services.h"

// The installer's client of the maker's feature-flag service; owned by the
// application context. One fetch (on the workflow thread of the process with
// the window) asks the service for this installer's and this user's flags and
// applies the entries it knows, in document order:
// - a self-update entry ("com.talvo.vdd.update" in its id) whose rule for this
//   platform admits the running system may raise the desktop-client version to
//   install, which then goes to the message gateway;
// - the additional-reference-products entry adds product codes for the
//   product information file;
// - the enable and precheck-disable entries switch log collection on and stop
//   its consent box from starting ticked.
// Nothing is cleared between fetches.
//
// Also holds the log-collection settings: whether the service switched log
// collection on (`enableLCT`), for which error codes, the log collector's
// manifest URL and whether its consent box starts ticked. The gateway's reader
// thread writes the settings while the main, workflow and log-collection
// threads read them: the flags are atomics (on the seam), the texts and the
// reference products are copied in and out under a lock of their own.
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
  // GETs the configured feature-service URL (60 s) with the installer's id
  // and version, Accept "application/xml" and the user's bearer token when one
  // is held, through the context's proxy credentials, keeps the body whatever
  // the status and applies it. False when the body is empty or not XML.
  bool fetchFeatures() override;
  // Applies the entries of the last reply; false (nothing changed) when it is
  // not well-formed XML. Every walk that ends with a self-update version hands
  // it to the message gateway.
  bool checkFeatureList();
  // Adds the reference products of a feature's data (XML) whose parent list
  // holds "*", the product code or the secondary product code. False when the
  // data is empty or not XML.
  bool parseReferenceProductList(const std::string& featureData);
  std::vector<std::string> getRefProductList() override;

  // The feature-service reply that was last fetched.
  std::string featureXml;
  // The highest self-update version whose rule admits the running system, and
  // the id of the entry that gave it.
  std::string highestCompatibleSelfUpdateVersion;
  std::string selfUpdateFeatureId;

 private:
  void evaluateSelfUpdate(const std::string& id, bool enabled, const std::string& data);

  std::mutex textsLock_;
  std::string lctErrorCodeList_;
  std::string lctManifestUrl_;
  std::vector<std::string> refProductList_;
};
