#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_view/web_view.h"

// A web view without a window toolkit, for tests of the code above the host
// layer: it records what it is asked to do and lets the test play the page.
namespace platform::web {

class RecordingWebView : public WebView {
 public:
  struct PageCall {
    std::string function, message, data;
  };
  struct Evaluation {
    std::string script;
    int frameIndex;
  };

  // `registry`, when given, lists the view while it lives.
  RecordingWebView(ParentView* parent, WebViewSettings settings, WebViewEvents& events,
                   std::vector<RecordingWebView*>* registry = nullptr);
  ~RecordingWebView() override;

  bool load(const std::string& url) override;
  void callPageFunction(const std::string& function, const std::string& message,
                        const std::string& data) override;
  void evaluate(const std::string& script, int frameIndex,
                std::function<void(std::optional<std::string>)> done) override;
  void setVisible(bool visible) override { visible_ = visible; }
  bool visible() const override { return visible_; }
  void setFrame(const Rect& frame) override { frame_ = frame; }
  Rect frame() const override { return frame_; }
  void answerProxyChallenges(std::function<ProxyCredentials()> credentials) override {
    proxyCredentials = std::move(credentials);
  }

  // What the view was asked.
  const WebViewSettings settings;
  std::vector<std::string> loads;
  std::vector<PageCall> pageCalls;
  std::vector<Evaluation> evaluations;
  std::function<ProxyCredentials()> proxyCredentials;
  // The page's side: what a page would report, and the answer to evaluations.
  WebViewEvents& events;
  std::optional<std::string> evaluationResult;

 private:
  std::vector<RecordingWebView*>* registry_;
  bool visible_;
  Rect frame_;
};

// Makes recording views and keeps track of them: `views` holds those alive.
class RecordingWebViewFactory : public WebViewFactory {
 public:
  std::unique_ptr<WebView> create(ParentView* parent, const WebViewSettings& settings,
                                  WebViewEvents& events) override;

  std::vector<RecordingWebView*> views;
  int created = 0;
  bool refuse = false;  // create() fails
};

// A parent view of a fixed size.
class FixedParentView : public ParentView {
 public:
  FixedParentView(int width, int height) : width_(width), height_(height) {}
  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  int width_, height_;
};

}  // namespace platform::web
