#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/services.h"
#include "nelvoutils/posix_thread.h"

// Decides which version of the requested product this machine can take. For
// every version the catalogue offers (the context's `ProductsData`), newest
// first, it runs the version's compatibility script against the machine's
// hardware summary or, without a script, tests the running operating-system
// version against the version's ranges; the first version that passes is the
// one to install. On the way it records, for the analytics events, which
// versions were refused and why, and for the error dialog the newest
// version's failure messages and minimum operating-system version. Owned by
// the application context for the run.
//
// The script comes from outside: it runs in a script-runner process of its own
// with the evaluation time limit of `JSUtils`, so a script that never returns
// counts as a script that failed (verdict 1) instead of holding the workflow.
//
// Threads: the summary is collected on a thread of its own; whoever needs it
// (the script run, the destructor) waits on a condition that the collection
// signals, so any number of threads may wait together, and the thread is
// joined once, by the next start or the destructor.
class CompatibilityCheck : public ICompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  // Waits for a running summary collection and joins its thread.
  ~CompatibilityCheck() override;
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

  // In-thread: waits for a running collection, starts one on a thread of its
  // own and answers whether it started. Otherwise collects now; always true
  // (a failed collection leaves the summary as it was).
  bool fetchHardwareSummary(bool inThread) override;

  // Waits for a running summary collection, then calls the script's
  // `checkCompatibility(clientInfo, hardwareSummary)`: 0 compatible; 1
  // undecided (no script, the script failed or ran too long, its reply
  // unreadable or unknown); 2 blocked; 3 warning; 4 failure without block.
  // With 2, 3 and 4 `result` gains the reply's failure messages and its
  // `failKind`, and `failingTypes` the failure types joined by " ,".
  int32_t runCompatibilityScript(const std::string& script, CompatibilityCheckResult& result,
                                 std::string& failingTypes);

  // Whether `running` (major.minor.patch) lies in one of the ranges ("L-H",
  // "L-", "-H" or an exact "X"; empty texts are skipped). True for an empty
  // list. `minimumOSVersion` becomes the lowest lower bound seen before a
  // range passed.
  bool checkOSRanges(const std::vector<std::string>& ranges, const std::string& running,
                     std::string& minimumOSVersion);

  // 0 the newest applicable version (or, without versions, whatever comes)
  // can be installed, 2 an older one, 1 none.
  int32_t findLatestApplicableVersion(CompatibilityCheckResult& result,
                                      std::string& minimumOSVersionRequired,
                                      EventParams& hostedParams,
                                      EventParams& ingestParams) override;

  // The summary the script receives (empty until collected).
  std::string hardwareSummary();

 private:
  static void fetchHardwareSummaryThreadProc(void* self);
  // Until no collection runs.
  void waitForSummary();

  // Written whole by a collection, under `summaryMutex_`.
  std::string hardwareSummaryJson;

  // Whether a background collection runs; starts are serialised.
  std::mutex startMutex_;
  std::mutex summaryMutex_;
  std::condition_variable summaryDone_;
  bool fetching_ = false;
  PosixThread hardwareSummaryThread;
};
