#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/services.h"
#include "nelvoutils/posix_thread.h"
#include "nelvoutils/xml_parser.h"

// The installer's client of the maker's product catalogue: fetches, once and
// in the background, the catalogue of the configured product (every released
// version with its platforms, operating-system ranges, languages and custom
// entries), keeps the XML reply and answers questions about it: the versions
// newest first, the latest version this machine can install, the platform
// node of a version that fits this machine (by the configuration's platform
// priority list), custom entries, the operating-system range, the
// system-requirements page, the bundle identifier and whether the translated
// build is to be refused. Owned by the application context for the run.
//
// Texts from the catalogue (versions, keys) enter XPath predicates as XPath
// literals (`XPathLiteral`), never pasted between quotes.
//
// Threads: the fetch runs on a thread of its own; the workflow thread, the
// main thread and the compatibility check ask at once. Waiting for the fetch
// is waiting on a condition the fetch signals, so any number of threads may
// wait together; the fetch's thread is joined once, by the next fetch or the
// destructor. The document is in place before `fetchState` says 0. The two
// caches and every query of the document run under one lock, which is never
// held while fetching or waiting. Node handles the queries hand out stay valid
// for the object's life (a loaded catalogue is never replaced); use them only
// through the operations here.
class ProductsData : public IProductsData {
 public:
  ProductsData() = default;
  // Waits for a running fetch and joins its thread.
  ~ProductsData() override;
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;

  // With a loaded catalogue: true, nothing else. A non-empty code becomes the
  // product code of the request. In-thread: waits for a running fetch, then
  // starts one on a thread of its own (true when started). Otherwise fetches
  // now: true when the reply is a catalogue.
  bool fetchProductsData(const std::string& code, bool inThread) override;
  // The configured catalogue URL, the platform list for this processor, the
  // fixed parameters and the product code; nothing escaped.
  std::string getProductsDataUrl();
  // Waits while no fetch has ended. True unless the catalogue loaded without
  // any version (a failed fetch, or none, gives true).
  bool hasProductVersions() override;
  // Every version, newest first (waits when not known yet).
  std::vector<std::string> getProductVersions();
  // The newest version this machine can install, or "0.0".
  std::string getLatestVersion();
  bool isVersionApplicable(const std::string& version);
  bool isVersionDisabled(const std::string& version);
  // A French or multi-language build of the version exists (true without a
  // catalogue).
  bool hasFrenchBuild(const std::string& version);
  // Waits; the best platform node of the version (an empty version: the
  // latest applicable one).
  bool getApplicablePlatformNode(const std::string& version, NelvoUtils::XMLNodeHandle& node);
  // Waits; the nodes under the version's `platforms` matching `key`, and how
  // many there are.
  int32_t isPlatformsKeyNodeListType(const std::string& key, NelvoUtils::TLNodeList& list,
                                     const std::string& version);
  // The first string value of `key` (a path from "/platform") within the
  // node, or empty.
  std::string getValueForKeyFromPlatformNode(const std::string& key,
                                             NelvoUtils::XMLNodeHandle node);
  std::string getPlatformCustomEntry(const std::string& key, const std::string& version);
  // At product level, or at the version's applicable platform with
  // `platform`.
  std::string getCustomEntryValue(const std::string& key, const std::string& version,
                                  bool platform);
  // Waits; the version's "compatibilityCheckScript".
  std::string getCompatibilityCheckScript(const std::string& version);
  // Waits; the latest applicable version's "systemRequirementURL".
  std::string getSystemRequirementURL() override;
  // Appends the version's (first) operating-system range; false, the list
  // unchanged, when there is none.
  bool getOSRangeList(const std::string& version, std::vector<std::string>& ranges);
  // The bundle identifier of the latest applicable version.
  bool getBundleId(std::string& bundleId) override;
  // Running translated, and the latest applicable version's platform says
  // "translationModeEnabled" exactly "true".
  bool isTranslationModeEnabled() override;

  // -1 no fetch has ended, 0 the catalogue is loaded, 1 the fetch failed.
  std::atomic<int32_t> fetchState{-1};

 private:
  static void fetchThreadProc(void* self);
  // Until no fetch runs.
  void waitForFetch();
  bool fetchNow();

  // With `mutex_` held.
  bool loaded() const { return document_ != nullptr; }
  std::string productQuery(const std::string& version) const;
  const std::vector<std::string>& versionsLocked();
  const std::string& latestLocked();
  bool applicableLocked(const std::string& version);
  bool disabledLocked(const std::string& version);
  bool frenchBuildLocked(const std::string& version);
  NelvoUtils::XMLNodeHandle platformNodeLocked(const std::string& version);
  int32_t nodeListLocked(const std::string& key, NelvoUtils::TLNodeList& list,
                         const std::string& version);
  std::string valueInNodeLocked(const std::string& key, NelvoUtils::XMLNodeHandle node);
  std::string platformEntryLocked(const std::string& key, const std::string& version);
  std::string customEntryLocked(const std::string& key, const std::string& version, bool platform);

  // The document, the caches and the product code.
  std::mutex mutex_;
  std::string sapCode_;
  std::vector<std::string> productVersions_;
  std::string latestVersion_ = "0.0";
  std::unique_ptr<NelvoUtils::XMLParser> document_;

  // Whether a background fetch runs; starts are serialised.
  std::mutex startMutex_;
  std::mutex fetchMutex_;
  std::condition_variable fetchEnded_;
  bool fetching_ = false;
  PosixThread fetchThread_;
};
