/*
 * Replaces a real web view with one that notes its calls in public members and answers evaluations
 * from a preset value. The factory gives ownership to its caller and keeps raw pointers, which a
 * view's destructor takes out of the list again. The factory therefore has to outlive the views it
 * made.
 */
#include "platform/web_view/testing/recording_web_view.h"

#include <algorithm>
#include <utility>

namespace platform::web {

// Reads `settings.visible` from the member, which is declared first and so already filled; the
// parameter has been moved from.
RecordingWebView::RecordingWebView(ParentView* parent, WebViewSettings viewSettings,
                                   WebViewEvents& viewEvents,
                                   std::vector<RecordingWebView*>* registry)
    : settings(std::move(viewSettings)),
      events(viewEvents),
      registry_(registry),
      visible_(settings.visible),
      frame_{0, 0, parent ? parent->width() : 0, parent ? parent->height() : 0} {}

RecordingWebView::~RecordingWebView() {
  if (registry_)
    registry_->erase(std::remove(registry_->begin(), registry_->end(), this), registry_->end());
}

bool RecordingWebView::load(const std::string& url) {
  loads.push_back(url);
  return !url.empty() && url.find("://") != std::string::npos;
}

void RecordingWebView::callPageFunction(const std::string& function, const std::string& message,
                                        const std::string& data) {
  pageCalls.push_back({function, message, data});
}

void RecordingWebView::evaluate(const std::string& script, int frameIndex,
                                std::function<void(std::optional<std::string>)> done) {
  evaluations.push_back({script, frameIndex});
  // Runs before evaluate() returns, so a test sets the result beforehand.
  done(evaluationResult);
}

std::unique_ptr<WebView> RecordingWebViewFactory::create(ParentView* parent,
                                                         const WebViewSettings& settings,
                                                         WebViewEvents& events) {
  if (refuse)
    return nullptr;
  auto view = std::make_unique<RecordingWebView>(parent, settings, events, &views);
  views.push_back(view.get());
  // Counts successful creations and, unlike `views`, does not shrink when a view dies.
  ++created;
  return view;
}

}  // namespace platform::web
