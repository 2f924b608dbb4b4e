/*
 * Turns throughput samples into a command to add or drop a download worker. `takeSample` feeds two
 * rings of eight, one of samples and one of their running means; `decide` reads the sums kept from
 * them and moves the state, and `apply` bounds the resulting worker count. A caller samples before
 * it decides, and passes the command to `apply` afterwards, which may put the state back to NOP.
 * `report` sends out the values the last step left in the members.
 */
#include "download/adaptive_thread_controller.h"

#include "download/download_global_data.h"
#include "download/engine_log.h"
#include "platform/timing.h"

namespace dle {

const char* controllerName(int32_t value) {
  switch (value) {
    case kDamp:
      return "DAMP";
    case kExcite:
      return "EXCITE";
    case kProbeExcite:
      return "PROBE_EXCITE";
    case kProbeDamp:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

AdaptiveThreadController::AdaptiveThreadController(DownloadGlobalData* session)
    : session_(session) {}

bool AdaptiveThreadController::takeSample() {
  takeSampleAt(platform::Timing::NowMs(), session_->bytesReceived().load());
  return true;
}

void AdaptiveThreadController::takeSampleAt(int64_t now, uint64_t bytes) {
  // The index starts at the last slot, so the first sample lands in slot 0. Until the ring is
  // full, the sums are divided by the samples taken so far.
  ringIndex_ = (ringIndex_ + 1) % kRing;
  if (sampleCount_ < kRing)
    ++sampleCount_;
  const uint64_t n = static_cast<uint64_t>(sampleCount_);

  uint64_t sample = 0;
  // Time 0 means no sample yet: the first call only sets the baseline and counts as 0. A second
  // call in the same millisecond also records 0 but keeps the baseline, so its bytes count in the
  // next interval.
  if (lastSampleTime_ == 0) {
    lastSampleTime_ = now;
    lastSampleBytes_ = bytes;
  } else if (now != lastSampleTime_) {
    // Bytes per millisecond are KB/s.
    sample = (bytes - lastSampleBytes_) / static_cast<uint64_t>(now - lastSampleTime_);
    lastSampleTime_ = now;
    lastSampleBytes_ = bytes;
  }

  throughputSum_ = throughputSum_ - throughput_[ringIndex_] + sample;
  throughput_[ringIndex_] = sample;
  meanThroughput_ = throughputSum_ / n;

  // The slot's old mean leaves both sums before the new one enters. With 0 bytes at 1000 ms and
  // 1,000,000 at 1500 ms, the sample is 2000 and the means are 0 and 1000, so the variance is
  // 500000 - 250000 = 250000. Rounding down can't make this unsigned difference wrap.
  const uint64_t old = means_[ringIndex_];
  meanSum_ = meanSum_ - old + meanThroughput_;
  meanSquareSum_ = meanSquareSum_ - old * old + meanThroughput_ * meanThroughput_;
  means_[ringIndex_] = meanThroughput_;
  meanOfMeans_ = meanSum_ / n;
  meanOfSquares_ = meanSquareSum_ / n;
  varianceOfMeans_ = meanOfSquares_ - meanOfMeans_ * meanOfMeans_;
}

int32_t AdaptiveThreadController::apply(int32_t command, int32_t active, uint64_t workers) {
  if (command == kDamp) {
    if (active >= 2)
      return active - 1;
    state_ = kNop;
  } else if (command == kExcite) {
    if (static_cast<uint64_t>(active) < workers)
      return active + 1;
    state_ = kNop;
  }
  return active;
}

void AdaptiveThreadController::report() {
  DLEControllerRecord record{meanThroughput_,           previousMean_,
                             varianceOfMeans_,          controllerName(lastState_),
                             controllerName(stepWord_), writerKeepsUp_ ? "NOP" : "DAMP",
                             divergence_.c_str(),       decided_};
  // The record lives on the stack and borrows the text of `divergence_`, so a receiver must copy
  // what it wants to keep.
  session_->notifyIntercepts(CONTROLLER_SAMPLE, &record, sizeof record);
}

int32_t AdaptiveThreadController::decide(bool& decided) {
  decided_ = false;
  stepWord_ = kNop;
  // A writer that falls behind overrides the throughput logic. This path returns before
  // `decideCore`, so the previous mean and the stability count stay as they were.
  if (session_->queueLength(JobPoolContainer::kSerializationQueue) > kWriterBacklogLimit) {
    writerKeepsUp_ = 0;
    state_ = kDamp;
    decided = true;
    return kDamp;
  }
  writerKeepsUp_ = 1;
  const int32_t command = decideCore();
  decided = decided_;
  return decided_ ? command : kNop;
}

int32_t AdaptiveThreadController::decideCore() {
  const uint64_t a = static_cast<uint64_t>(static_cast<double>(meanOfMeans_) * 0.1);
  // With a mean of 1000 the limit is 100 * 100 = 10000. Above it nothing is decided and the state
  // stays.
  if (varianceOfMeans_ > a * a)
    return kNop;
  decided_ = true;
  const double tolerance = state_ == kProbeExcite || state_ == kProbeDamp ? 0.05 : 0.1;
  // From a previous mean of 1000, the normal band is 900 to 1100, and 950 to 1050 while probing;
  // values on the edges count as equal.
  const uint64_t d = static_cast<uint64_t>(static_cast<double>(previousMean_) * tolerance);

  int32_t command = kNop;
  int32_t next = state_;
  // The last change paid off, so the same direction is kept. The previous mean starts at 0, so the
  // first decision with measurable throughput lands here and excites.
  if (previousMean_ + d < meanThroughput_) {
    stabilityCount_ = 0;
    if (state_ == kNop || state_ == kExcite || state_ == kProbeExcite) {
      command = next = kExcite;
    } else if (state_ == kDamp || state_ == kProbeDamp) {
      command = next = kDamp;
    }
    divergence_ = "Positive Divergence";
  } else if (meanThroughput_ + d < previousMean_) {
    stabilityCount_ = 0;
    // The last change hurt, so it is reversed. A failed probe returns to NOP, while the other
    // states go on in the opposite direction.
    switch (state_) {
      case kDamp:
        command = kExcite, next = kExcite;
        break;
      case kNop:
      case kExcite:
        command = kDamp, next = kDamp;
        break;
      case kProbeExcite:
        command = kDamp, next = kNop;
        break;
      case kProbeDamp:
        command = kExcite, next = kNop;
        break;
      default:
        break;
    }
    divergence_ = "negative Divergence";
  } else {
    if (state_ == kNop) {
      ++stabilityCount_;
      logTrace("the stability count is %d", stabilityCount_);
    } else {
      stabilityCount_ = 0;
    }
    // Equal throughput favours fewer workers: damping continues, and a probe that added a worker
    // without gain takes it back. From NOP, the first steady decision only counts and the second
    // probes, opposite to the last probe.
    switch (state_) {
      case kDamp:
        command = kDamp, next = kDamp;
        break;
      case kNop:
        if (stabilityCount_ < 2) {
          command = kNop, next = kNop;
        } else if (lastProbe_ == kProbeExcite) {
          command = kDamp, next = kProbeDamp;
          lastProbe_ = kProbeDamp;
          logTrace("probe damping the system - %d", command);
          stabilityCount_ = 0;
        } else {
          command = kExcite, next = kProbeExcite;
          lastProbe_ = kProbeExcite;
          logTrace("probe exciting the system - %d", command);
          stabilityCount_ = 0;
        }
        break;
      case kExcite:
        command = kNop, next = kNop;
        break;
      case kProbeExcite:
        command = kDamp, next = kNop;
        break;
      case kProbeDamp:
        command = kDamp, next = kDamp;
        break;
      default:
        break;
    }
    divergence_ = "Equal Divergence";
  }
  state_ = next;
  previousMean_ = meanThroughput_;
  lastState_ = next;
  return command;
}

}  // namespace dle
