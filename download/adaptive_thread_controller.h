#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace dle {

class DownloadGlobalData;

// Commands and controller states share one numbering.
enum ControllerCommand : int32_t {
  kDamp = 0,
  kNop = 1,
  kExcite = 2,
  kProbeExcite = 3,
  kProbeDamp = 4,
};

const char* controllerName(int32_t value);

// Decides, from the session's throughput, whether the download should use one
// worker more, one less, or keep its count. It keeps a moving average of the
// throughput over the last 8 samples and the variance of those averages,
// decides only while the throughput is steady, probes both ways when it holds
// still, and always damps when the file writer falls behind. Steady means the
// variance of the averages is within (10 % of their mean)^2; it excites or
// damps on a divergence of more than 10 % (5 % while probing), probes down and
// then up after two steady decisions, and damps whenever more than 500 slices
// wait for the writer. A sample is the KB/s since the previous one, timed in
// milliseconds: a whole-second clock read by steps a third of a second apart
// would record 0 for two of every three and the mean would never hold still.
class AdaptiveThreadController {
 public:
  static constexpr int kRing = 8;
  static constexpr int32_t kWriterBacklogLimit = 500;

  explicit AdaptiveThreadController(DownloadGlobalData* session);

  // Records the throughput since the last sample. Always true.
  bool takeSample();
  // Sends the values of the last step to the session's intercepts (kind 11).
  void report();
  int32_t decide(bool& decided);
  void setState(int32_t state) { state_ = state; }

  // For tests: a sample from given bytes at a given time (nominal milliseconds).
  void takeSampleAt(int64_t nowMs, uint64_t bytes);

  // Whether a controller step decides: only after more steps than a quarter
  // of the active workers plus four since the last decision.
  static bool stepDecides(uint64_t stepsSinceDecision, int32_t active) {
    return stepsSinceDecision > static_cast<uint64_t>(active / 4 + 4);
  }
  // The active worker count a decided command leads to, between 1 and the
  // workers made; a command the bounds refuse leaves the controller at NOP.
  int32_t apply(int32_t command, int32_t active, uint64_t workers);

  int32_t state() const { return state_; }
  uint64_t meanThroughput() const { return meanThroughput_; }
  uint64_t varianceOfMeans() const { return varianceOfMeans_; }
  uint64_t previousMean() const { return previousMean_; }
  int32_t stabilityCount() const { return stabilityCount_; }
  const std::string& divergence() const { return divergence_; }

 private:
  int32_t decideCore();

  DownloadGlobalData* session_;
  int32_t state_ = kExcite;
  int32_t ringIndex_ = kRing - 1;
  int32_t sampleCount_ = 0;
  int32_t lastState_ = kNop;
  int32_t stepWord_ = kNop;
  int32_t writerKeepsUp_ = 1;
  uint64_t throughput_[kRing] = {};
  uint64_t means_[kRing] = {};
  int64_t lastSampleTime_ = 0;
  uint64_t lastSampleBytes_ = 0;
  std::string divergence_;
  bool decided_ = false;
  uint64_t throughputSum_ = 0;
  uint64_t meanThroughput_ = 0;
  uint64_t meanSum_ = 0;
  uint64_t meanSquareSum_ = 0;
  uint64_t meanOfMeans_ = 0;
  uint64_t meanOfSquares_ = 0;
  uint64_t varianceOfMeans_ = 0;
  uint64_t previousMean_ = 0;
  int32_t stabilityCount_ = 0;
  int32_t lastProbe_ = kProbeExcite;
};

}  // namespace dle
