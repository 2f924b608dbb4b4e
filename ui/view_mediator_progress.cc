// The windowed mediator's progress: the workflow's per-part reports become
// one overall percentage with its texts, an estimate of the minutes left, the
// dock tile's bar and the progress record the other process mirrors.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/timing.h"
#include "ui/page_messages.h"
#include "ui/view_mediator_ui.h"

namespace {

constexpr char kClass[] = "ViewMediatorUI";

IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

IWorkflowManager* Workflow() {
  IApplicationContext* context = Context();
  return context ? context->getWorkflowManager() : nullptr;
}

// A weightage member read as text and converted as a decimal integer; a
// missing member (or one that is neither text nor number) gives 0.
int32_t WeightageOf(const Json::Value& object, const char* member) {
  // This form of `find` takes the name as a begin and end pointer and returns null for a missing
  // member, without adding it. The text "40" and the number 40 both give 40.
  const Json::Value* value = object.find(member, member + std::char_traits<char>::length(member));
  if (value == nullptr)
    return 0;
  if (value->isString())
    return StringUtils::StringToInt(value->asString());
  if (value->isNumeric())
    return StringUtils::StringToInt(value->asString());
  return 0;
}

}  // namespace

int64_t ViewMediatorUI::DefaultProgressClock() {
  // Whole seconds, the unit in which `updateProgress` measures elapsed time; 1999 ms gives 1.
  return platform::Timing::NowMs() / 1000;
}

// True means the message was a progress report and has been dealt with here; false leaves it to
// the caller.
bool ViewMediatorUI::takeProgressMessage(const std::string& name, const std::string& data) {
  namespace M = PageMessage;
  if (name == M::kUpdateTVDInstallWeightage) {
    std::lock_guard hold(progressMutex_);
    weightTvd_ = StringUtils::StringToInt(data);
    return true;
  }
  if (name == M::kUpdateInstallWeightage) {
    Json::Value weightages;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(data);
    // Unreadable data keeps the old weightages, yet the message still counts as taken. In a
    // readable object a missing member sets its weightage to 0. One lock covers all three, so no
    // report is computed from a mix of old and new.
    if (Json::parseFromStream(builder, in, &weightages, &errors) && weightages.isObject()) {
      std::lock_guard hold(progressMutex_);
      weightTvd_ = WeightageOf(weightages, "tvdWeightage");
      weightAsync_ = WeightageOf(weightages, "asyncWeightage");
      weightProduct_ = WeightageOf(weightages, "productWeightage");
    }
    return true;
  }
  // Called without the lock, because `updateProgress` takes `progressMutex_` itself.
  if (name == M::kUpdateTVDProgress)
    updateProgress(0, StringUtils::StringToInt(data));
  else if (name == M::kUpdateTdsInitProgress)
    updateProgress(1, 0);
  else if (name == M::kUpdateAsyncProgress)
    updateProgress(2, StringUtils::StringToInt(data));
  else if (name == M::kUpdateProductProgress)
    updateProgress(3, StringUtils::StringToInt(data));
  else if (name == M::kUpdateProductExtractProgress)
    updateProgress(4, 0);
  else
    return false;
  return true;
}

// Needs `progressMutex_` held by the caller. The parts follow one another on one scale, each
// starting where the earlier weightages end. With weightages 40, 20 and 40, half of type 0 gives
// 20, half of type 2 gives 10 + 40 = 50, and half of type 3 gives 20 + 60 = 80.
float ViewMediatorUI::computeProgress(int32_t type, int32_t value, Json::Value& object) {
  object["slowDownProgress"] = false;
  object["isToastTimerNeeded"] = false;
  object["progressTitle"] = "vdq.installation.title";
  IWorkflowManager* workflow = Workflow();
  const float last =
      static_cast<float>(workflow != nullptr ? workflow->progressState().percent : 0);
  const float v = static_cast<float>(value);
  const float tvd = static_cast<float>(weightTvd_);
  const float async = static_cast<float>(weightAsync_);
  const float product = static_cast<float>(weightProduct_);
  float p = 0;
  switch (type) {
    case 0:
      p = v * tvd / 100.0f;
      object["progressDescription"] = "vdq.installation.desc.vdd";
      object["isToastTimerNeeded"] = value < 100;
      break;
    case 1:
      p = tvd + 10.0f;
      object["progressDescription"] = "vdq.installation.desc.packages";
      object["slowDownProgress"] = true;
      break;
    case 2:
      p = v * async / 100.0f + tvd;
      object["progressDescription"] = "vdq.installation.desc.packages";
      break;
    case 3:
      // A finished product is exactly 100 even if the weightages do not add up to 100.
      p = value == 100 ? 100.0f : product * v / 100.0f + (async + tvd);
      object["progressDescription"] = "vdq.installation.desc.product";
      object["progressTitle"] = "vdq.installation.title.product";
      object["isToastTimerNeeded"] = true;
      break;
    case 4:
      // This report has no percentage of its own, so it steps on from the last one: 80 becomes 95,
      // then 99. The cap leaves reaching 100 to type 3.
      p = std::min(last + 15.0f, 99.0f);
      object["progressDescription"] = "vdq.installation.desc.product";
      object["progressTitle"] = "vdq.installation.title.product";
      object["slowDownProgress"] = true;
      break;
    default:
      InstallerLog(nelvo::kLogError, kClass, "Progress Type undefined");
      break;
  }
  // The lower value is still sent, only flagged. With a first weightage of 40, type 1 gives 50,
  // and a type 2 report that follows at 0 percent gives 40.
  if (p < last)
    object["slowDownProgress"] = true;
  if (p >= 90.0f) {
    object["progressDescription"] = "vdq.installation.desc.complete";
    IApplicationContext* context = Context();
    if (context != nullptr && context->config.isInAppInstaller())
      object["progressTitle"] = "vdq.installation.title.product";
    ISurveyManager* survey = context != nullptr ? context->getSurveyManager() : nullptr;
    // Shown at most once, and only between 90 and 100: a jump from below 90 straight to 100 skips
    // it. This send happens while `updateProgress` holds the lock, unlike that of the progress
    // message.
    if (!toastShown_ && p < 100.0f && survey != nullptr && !survey->isSurveyUnavailable()) {
      toastShown_ = true;
      sendMessageToView(PageMessage::kShowInstallCompleteToast, "");
      IngestWrapper::getInstance()->sendEvent("", "UserSignals:VDD-Installed", "render", "toast",
                                              std::to_string(static_cast<int32_t>(p)), {});
    }
  }
  return p;
}

void ViewMediatorUI::updateProgress(int32_t type, int32_t value) {
  Json::Value object(Json::objectValue);
  float p = 0;
  int32_t low = 0;
  int32_t high = 0;
  {
    // Reports come from the workflow thread and the gateway's reader: one at
    // a time, so the stored estimates only ever shrink.
    std::lock_guard hold(progressMutex_);
    const int64_t now = progressClock_();
    if (!progressStarted_) {
      progressStarted_ = true;
      progressStart_ = now;
    }
    p = computeProgress(type, value, object);
    // The time in `dialogTotal_` does not count as work: 100 seconds after the first report with a
    // total of 20 gives 80.
    const int32_t elapsed = static_cast<int32_t>(now - progressStart_) - dialogTotal_.load();
    // In the first 30 seconds the initial text replaces the one chosen by `computeProgress`. Here,
    // and below a fifth of the first weightage, both minute values go out as 0.
    if (elapsed <= 30) {
      object["progressDescription"] = "vdq.installation.desc.init";
    } else if (p < 0.2f * static_cast<float>(weightTvd_)) {
      // Too little done yet for an estimate.
    } else {
      // At 50 percent after 60 seconds, 60 seconds remain; 60 more make 120, times 1.1 is 132, and
      // n is 1, giving 2 to 4 minutes. A `p` of 0 gets here only with a first weightage of 0, and
      // the large constant avoids the division.
      float seconds = p > 0 ? (100.0f - p) * static_cast<float>(elapsed) / p : 6000000.0f;
      seconds += 60.0f;
      const auto n = static_cast<int32_t>(seconds * 1.1f / 60.0f * 0.5f);
      minutesLeftLow_ = std::min(minutesLeftLow_, 2 * n);
      minutesLeftHigh_ = std::min(minutesLeftHigh_, 2 * n + 2);
      low = minutesLeftLow_;
      high = minutesLeftHigh_;
    }
  }

  IWorkflowManager* workflow = Workflow();
  if (workflow != nullptr)
    workflow->setCurrentScreen(MAIN_SCREEN);
  std::string progress;
  StringUtils::DoubleToString(p, progress);
  object["progress"] = progress;
  object["minutesLeftMin"] = std::to_string(low);
  object["minutesLeftMax"] = std::to_string(high);
  // Sent after the lock is released, so a slow send does not hold up other reports.
  sendMessageToView(PageMessage::kUpdateProgress, JsonUtils::WriteCompact(object));
  InstallerLog(nelvo::kLogInfo, kClass, "updateProgress Msg send with progress : %s",
               progress.c_str());

  const auto percent = static_cast<int32_t>(p);
  // The bar takes an unsigned number, so a negative percentage would wrap to a huge one without
  // the clamp.
  dockProgress_.setProgress(static_cast<uint64_t>(std::max(percent, 0)));
  if (workflow != nullptr) {
    ProgressSharedState record;
    record.percent = percent;
    record.minutesLeftMin = low;
    record.minutesLeftMax = high;
    // This percentage, cut to a whole number, is what the next `computeProgress` reads as the last
    // one. It is stored before the sync, so that the sync finds the new record.
    workflow->setProgressState(record);
    workflow->syncProgressState();
  }
}
