// The window toolkit's web view: a WebKitGTK view in a window's layout.
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/text.h"
#include "platform/timing.h"
#include "platform/web_view/gtk_parent.h"
#include "platform/web_view/load_address.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/origin_rule.h"
#include "platform/web_view/page_scripts.h"
#include "platform/web_view/server_certificate.h"
#include "platform/web_view/testing/native_widget.h"
#include "platform/web_view/url_error_codes.h"
#include "platform/web_view/web_context.h"
#include "platform/web_view/web_view.h"

namespace platform::web {

namespace {

// The script message handlers: the bridge of the page's script object (main
// world, top frame) and the sub-frame load reports (an isolated world the
// page's scripts cannot reach).
constexpr char kBridgeHandler[] = "vandryBridge";
constexpr char kFrameLoadHandler[] = "vandryFrameLoad";
constexpr char kReportWorld[] = "vandry-reports";
constexpr int kTlsRetries = 3;
// Loads the engine ended as cancelled without being asked to, tried again
// before the cancellation is reported.
constexpr int kUnexplainedCancelRetries = 3;
// The message that tells the web process's extension a page's origin.
constexpr char kOriginMessage[] = "vandry.origin";
// How long a web page's load may go without progress before the view stops it
// and reports it as timed out: a server that takes the connection and never
// answers would otherwise hold the view on its load for ever. Half a minute
// without a byte is a dead load; the sign-in tries a page four times before
// it tells the user.
constexpr platform::Timing::Nominal kLoadTimeout{30000};
// How long a view's first load may wait for the engine to start it: the
// engine first launches the view's page process, which is work on this
// machine and no server's silence. On a busy machine that launch took twenty
// seconds (two cores loaded several times over), so the page's own time-out
// would end a load that was never slow; this bound is ten times that, and
// still ends a load an engine that never starts would hold for ever. Once the
// engine has started a load, every load is timed by kLoadTimeout.
constexpr platform::Timing::Nominal kEngineStartTimeout{200000};

std::string NewNonce() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
  }
  return HexText(bytes, sizeof bytes);
}

// "scheme://host/*" of the bare origin `origin` ("scheme://host[:port]").
std::string OriginHostPattern(const std::string& origin) {
  std::string hostPart = origin;
  const size_t port = hostPart.rfind(':');
  if (port != std::string::npos && port > hostPart.find("://") + 2 &&
      hostPart.find(']', port) == std::string::npos && hostPart.back() != ']')
    hostPart.resize(port);
  return hostPart + "/*";
}

bool IsLocalPageUrl(const char* url) {
  const std::string prefix = std::string(kLocalScheme) + "://" + kLocalHost + "/";
  return url && g_str_has_prefix(url, prefix.c_str());
}

bool IsHttpUrl(const char* url) {
  return url && (g_str_has_prefix(url, "http://") || g_str_has_prefix(url, "https://"));
}

std::string HostOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    return {};
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  return host;
}

// A GVariant text must be UTF-8; anything else is repaired, never dropped.
GVariant* TextVariant(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return g_variant_new_string(text.c_str());
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return g_variant_new_take_string(valid);
}

// The text of a script value; nothing for undefined, null or a failure.
std::optional<std::string> ValueText(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
    return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::optional<std::string> result;
  if (text)
    result = text;
  g_free(text);
  return result;
}

// An asynchronous script run in flight; its answer is dropped once the view
// that started it has gone (the cancellable is cancelled then).
struct PendingEvaluation {
  std::function<void(std::optional<std::string>)> done;
  GCancellable* cancellable;
  bool functionCall;
};

void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingEvaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = pending->functionCall ? webkit_web_view_call_async_javascript_function_finish(
                                                WEBKIT_WEB_VIEW(source), result, &error)
                                          : webkit_web_view_evaluate_javascript_finish(
                                                WEBKIT_WEB_VIEW(source), result, &error);
  if (!g_cancellable_is_cancelled(pending->cancellable))
    pending->done(error ? std::nullopt : ValueText(value));
  if (error)
    g_error_free(error);
  if (value)
    g_object_unref(value);
  g_object_unref(pending->cancellable);
  delete pending;
}

class GtkWebView final : public WebView {
 public:
  GtkWebView(Window::Native& parent, const WebViewSettings& settings, WebViewEvents& events);
  ~GtkWebView() override;

  bool load(const std::string& url) override;
  void callPageFunction(const std::string& function, const std::string& message,
                        const std::string& data) override;
  void evaluate(const std::string& script, int frameIndex,
                std::function<void(std::optional<std::string>)> done) override;
  void setVisible(bool visible) override;
  bool visible() const override;
  void setFrame(const Rect& frame) override;
  Rect frame() const override;
  void answerProxyChallenges(std::function<ProxyCredentials()> credentials) override;

 private:
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget_); }
  // Tells the page in a running web process which Origin its requests carry
  // (a process that starts later gets it with its start-up data); sent ahead
  // of every load.
  void sendOrigin();
  // The page's address as the view's reports name it: a local page shown at
  // the view's origin by its local address.
  std::string pageUrl() const {
    const char* uri = webkit_web_view_get_uri(view());
    return reported(uri ? uri : "");
  }
  std::string reported(const std::string& url) const {
    return pageOrigin_ ? LocalAddressAt(url, *pageOrigin_).value_or(url) : url;
  }
  // Starts a load of `url`; a local page (or its address at the view's
  // origin) is shown at the origin, its document read from the bundle here.
  void navigate(const std::string& url);
  // Shows the local page `local` at `address`; false when its file cannot be
  // read (the caller then loads the local address, whose failure the engine
  // reports).
  bool showAtOrigin(const std::string& local, const std::string& address);

  static void OnBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void OnFrameLoadMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnLoadProgress(GObject*, GParamSpec*, gpointer self);
  static gboolean OnLoadTimeout(gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error,
                               gpointer self);
  static gboolean OnLoadFailedWithTlsErrors(WebKitWebView*, gchar* failingUri,
                                            GTlsCertificate* certificate,
                                            GTlsCertificateFlags flags, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer self);
  static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                    gpointer self);
  static void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer self);
  static void OnResourceTlsFailed(WebKitWebResource* resource, GTlsCertificate*,
                                  GTlsCertificateFlags flags, gpointer self);
  static void OnResourceResponse(GObject* resource, GParamSpec*, gpointer self);
  static void OnResourceFinished(WebKitWebResource* resource, gpointer self);

  void forget(WebKitWebResource* resource);
  // The main frame's load of `url` failed on the server's certificate:
  // retried once the extra authority vouches for it, else reported.
  void certificateRefused(const std::string& url, GTlsCertificate* certificate,
                          GTlsCertificateFlags flags);
  // The engine cancelled the load the view asked for on its own (its network
  // side can end a load that shares a connection attempt with a failed early
  // connect so): the server's certificate is checked here, a certificate
  // failure reported as such, anything else tried again a few times.
  void recoverFromUnexplainedCancel(const std::string& url);
  void retry(const std::string& url);
  // Hands the engine a load of the main frame. Until the engine starts it,
  // what it reports of the main frame's load belongs to the load before, which
  // the new one replaced: only that load's cancellation is reported, as its
  // own, when it was still under way; an ended or failed load's is not.
  void startLoad(const std::string& url);
  // What starting a load of `url` (its document read by the engine or handed
  // to it) sets for its outcome, see startLoad.
  void prepareLoad(const std::string& url);
  // The main frame's load ends in `code` (a URL error), reported once: what
  // the engine says of its end afterwards is not.
  void reportFailure(const std::string& pageUrl, const std::string& failingUrl, int code);
  // The load time-out, (re)started for a web page's load and its progress,
  // stopped once the load has ended.
  void armTimeout(platform::Timing::Nominal wait = kLoadTimeout);
  void disarmTimeout();

  Window::Native& parent_;
  WebViewEvents& events_;
  const std::string nonce_ = NewNonce();
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* widget_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
  bool standardContextMenu_ = false;
  // The main frame's current load has failed (its failure reported, or being
  // recovered from): its end is no completed load.
  bool loadFailed_ = false;
  // A load was handed to the engine and has not started yet.
  bool awaitingStart_ = false;
  // The main frame's load has started and not finished.
  bool loadUnderWay_ = false;
  // The engine has started a load of this view: its page process is up.
  bool engineStarted_ = false;
  // The load a new one replaced was under way, neither failed nor answered
  // with an error: its cancellation is reported.
  bool replacedUnderWay_ = false;
  // The current load's page was answered with an error status, reported as
  // such: the engine's failure of the same load is not reported again.
  bool errorAnswered_ = false;
  // The pending load time-out (0: none).
  guint timeoutSource_ = 0;
  // Loads retried per host after the extra authority vouched for its
  // certificate; past the limit the failure is reported.
  std::map<std::string, int> tlsRetries_;
  // The address of the main frame's load the view asked for last, and its
  // tries after unexplained cancellations.
  std::string target_;
  int cancelRetries_ = 0;
  // Ends the certificate check of the load before (a new load, the view's end).
  GCancellable* checkCancellable_ = g_cancellable_new();
  // Sub-resources being loaded, each held until it finishes.
  std::set<WebKitWebResource*> resources_;
  std::function<ProxyCredentials()> proxyCredentials_;
  // The configured origin (bare when it is one, as the engine spells it) and,
  // when it is a bare web origin, the one local pages are shown at.
  const std::string originForLocalPages_;
  const bool localPagesOnly_;
  const std::optional<std::string> pageOrigin_;
  // The address at the origin whose document the view is handing to the
  // engine: its navigation goes ahead, any other one to the page's own
  // address (a reload) is shown anew from the bundle.
  std::string showing_;

  friend GtkWidget* platform::web::NativeWidgetForTesting(WebView* view);
};

GtkWebView::GtkWebView(Window::Native& parent, const WebViewSettings& settings,
                       WebViewEvents& events)
    : parent_(parent),
      events_(events),
      standardContextMenu_(settings.standardContextMenu),
      originForLocalPages_(
          BareOrigin(settings.originForLocalPages).value_or(settings.originForLocalPages)),
      localPagesOnly_(settings.localPagesOnly),
      pageOrigin_(BareOrigin(settings.originForLocalPages)) {
  content_ = webkit_user_content_manager_new();
  // Connected before the handlers exist, so no message can come unseen.
  g_signal_connect(content_, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(&OnBridgeMessage), this);
  g_signal_connect(content_, (std::string("script-message-received::") + kFrameLoadHandler).c_str(),
                   G_CALLBACK(&OnFrameLoadMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_, kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kFrameLoadHandler,
                                                                       kReportWorld);

  // The script object speaks for the bundle's own pages only: a page from anywhere else (a
  // sign-in page, say) never gets it, nor the nonce its calls carry.
  std::string bridge = ScriptObjectSource(settings.scriptObjectName, kBridgeHandler, nonce_);
  // A page shown at the view's origin is the bundle's too (origin_rule.h): the
  // engine's patterns name a host without its port.
  const std::string localPages = std::string(kLocalScheme) + "://" + kLocalHost + "/*";
  const std::string originPages = pageOrigin_ ? OriginHostPattern(*pageOrigin_) : "";
  const gchar* const bridgePages[] = {localPages.c_str(),
                                      originPages.empty() ? nullptr : originPages.c_str(), nullptr};
  WebKitUserScript* bridgeScript =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgePages, nullptr);
  webkit_user_content_manager_add_script(content_, bridgeScript);
  webkit_user_script_unref(bridgeScript);
  std::string frames = SubFrameLoadReportSource(kFrameLoadHandler);
  WebKitUserScript* frameScript = webkit_user_script_new_for_world(
      frames.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kReportWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, frameScript);
  webkit_user_script_unref(frameScript);

  // Each new view takes the proxy settings as they are now.
  RefreshProxySettings();
  WebKitSettings* viewSettings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(viewSettings, settings.developerExtras);
  webkit_settings_set_enable_tabs_to_links(viewSettings, TRUE);
  widget_ =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedWebContext(),
                              "user-content-manager", content_, "settings", viewSettings, nullptr));
  g_object_ref_sink(widget_);
  g_object_unref(viewSettings);

  g_signal_connect(widget_, "load-changed", G_CALLBACK(&OnLoadChanged), this);
  g_signal_connect(widget_, "notify::estimated-load-progress", G_CALLBACK(&OnLoadProgress), this);
  g_signal_connect(widget_, "load-failed", G_CALLBACK(&OnLoadFailed), this);
  g_signal_connect(widget_, "load-failed-with-tls-errors", G_CALLBACK(&OnLoadFailedWithTlsErrors),
                   this);
  g_signal_connect(widget_, "decide-policy", G_CALLBACK(&OnDecidePolicy), this);
  g_signal_connect(widget_, "create", G_CALLBACK(&OnCreate), this);
  g_signal_connect(widget_, "context-menu", G_CALLBACK(&OnContextMenu), this);
  g_signal_connect(widget_, "authenticate", G_CALLBACK(&OnAuthenticate), this);
  g_signal_connect(widget_, "resource-load-started", G_CALLBACK(&OnResourceLoadStarted), this);

  if (!settings.acceptsDrops)
    gtk_drag_dest_unset(widget_);

  SetPageOrigin(webkit_web_view_get_page_id(view()), originForLocalPages_);
  sendOrigin();
  parent_.add(widget_, 0, 0, parent_.width, parent_.height, true);
  if (settings.visible)
    gtk_widget_show(widget_);
}

GtkWebView::~GtkWebView() {
  disarmTimeout();
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_cancellable_cancel(checkCancellable_);
  g_object_unref(checkCancellable_);
  for (WebKitWebResource* resource : resources_) {
    g_signal_handlers_disconnect_by_data(resource, this);
    g_object_unref(resource);
  }
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, kBridgeHandler);
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      content_, kFrameLoadHandler, kReportWorld);
  webkit_user_content_manager_remove_all_scripts(content_);
  ForgetPageOrigin(webkit_web_view_get_page_id(view()));
  parent_.remove(widget_);
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
  g_object_unref(content_);
}

bool GtkWebView::load(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
    return false;
  g_cancellable_cancel(checkCancellable_);
  g_object_unref(checkCancellable_);
  checkCancellable_ = g_cancellable_new();
  cancelRetries_ = 0;
  sendOrigin();
  navigate(url);
  return true;
}

void GtkWebView::retry(const std::string& url) {
  navigate(url);
}

void GtkWebView::navigate(const std::string& url) {
  if (pageOrigin_) {
    std::optional<std::string> local = LocalAddressAt(url, *pageOrigin_);
    std::optional<std::string> address = AddressAtOrigin(url, *pageOrigin_);
    if (local)
      address = url;
    else if (address)
      local = url;
    if (local && showAtOrigin(*local, *address))
      return;
    if (local) {
      target_ = *local;
      startLoad(*local);
      return;
    }
  }
  target_ = url;
  startLoad(url);
}

void GtkWebView::startLoad(const std::string& url) {
  prepareLoad(url);
  webkit_web_view_load_uri(view(), url.c_str());
}

void GtkWebView::prepareLoad(const std::string& url) {
  replacedUnderWay_ = loadUnderWay_ && !loadFailed_ && !errorAnswered_;
  awaitingStart_ = true;
  loadFailed_ = false;
  errorAnswered_ = false;
  if (IsHttpUrl(url.c_str()))
    armTimeout(engineStarted_ ? kLoadTimeout : kEngineStartTimeout);
  else
    disarmTimeout();
}

void GtkWebView::reportFailure(const std::string& pageUrl, const std::string& failingUrl,
                               int code) {
  loadFailed_ = true;
  disarmTimeout();
  events_.loadFailed(reported(pageUrl), reported(failingUrl), code);
}

void GtkWebView::armTimeout(platform::Timing::Nominal wait) {
  disarmTimeout();
  const auto real =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Timing::Real(wait));
  timeoutSource_ =
      g_timeout_add(static_cast<guint>(std::max<int64_t>(real.count(), 1)), &OnLoadTimeout, this);
}

void GtkWebView::disarmTimeout() {
  if (timeoutSource_ != 0)
    g_source_remove(timeoutSource_);
  timeoutSource_ = 0;
}

gboolean GtkWebView::OnLoadTimeout(gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  self->timeoutSource_ = 0;
  // The load ends here: a certificate check under way is dropped, and the
  // engine's report of the stop is not the outcome. Stopped before the report,
  // whose handler may start the next load.
  g_cancellable_cancel(self->checkCancellable_);
  g_object_unref(self->checkCancellable_);
  self->checkCancellable_ = g_cancellable_new();
  // The engine's load under way is at the view's address (a redirect's
  // target, a page's own navigation). Otherwise the view's load is waiting to
  // start or being recovered after the engine failed it, and the view's
  // address is the page shown before: the time-out is the asked-for load's.
  const std::string current = self->pageUrl();
  const bool engineLoading = self->loadUnderWay_ && !self->loadFailed_ && !self->awaitingStart_;
  const std::string url = engineLoading && !current.empty() ? current : self->target_;
  self->awaitingStart_ = false;
  self->loadFailed_ = true;
  webkit_web_view_stop_loading(self->view());
  self->reportFailure(url, url, kUrlErrorTimedOut);
  return G_SOURCE_REMOVE;
}

void GtkWebView::OnLoadProgress(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (self->timeoutSource_ != 0)
    self->armTimeout();
}

bool GtkWebView::showAtOrigin(const std::string& local, const std::string& address) {
  GUri* uri = g_uri_parse(local.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    return false;
  const std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  LocalResource resource;
  if (OpenLocalResource(LocalResourceRoot(), path, resource) != LocalResourceError::kNone)
    return false;
  std::string content(static_cast<size_t>(resource.size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(resource.fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  target_ = address;
  showing_ = address;
  // Read from the bundle: no server to time.
  prepareLoad(local);
  GBytes* bytes = g_bytes_new(content.data(), content.size());
  webkit_web_view_load_bytes(view(), bytes, resource.contentType.c_str(), nullptr, address.c_str());
  g_bytes_unref(bytes);
  return true;
}

void GtkWebView::sendOrigin() {
  webkit_web_view_send_message_to_page(
      view(), webkit_user_message_new(kOriginMessage, TextVariant(originForLocalPages_)), nullptr,
      nullptr, nullptr);
}

void GtkWebView::callPageFunction(const std::string& function, const std::string& message,
                                  const std::string& data) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "name", TextVariant(function));
  g_variant_dict_insert_value(&arguments, "message", TextVariant(message));
  g_variant_dict_insert_value(&arguments, "data", TextVariant(data));
  // The texts travel as the function's arguments, never inside script text.
  webkit_web_view_call_async_javascript_function(view(), kCallPageFunctionBody, -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 cancellable_, nullptr, nullptr);
}

void GtkWebView::evaluate(const std::string& script, int frameIndex,
                          std::function<void(std::optional<std::string>)> done) {
  auto* pending = new PendingEvaluation{std::move(done), G_CANCELLABLE(g_object_ref(cancellable_)),
                                        frameIndex != 0};
  if (frameIndex == 0) {
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, cancellable_,
                                        &OnEvaluated, pending);
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "script", TextVariant(script));
  webkit_web_view_call_async_javascript_function(view(), kEvaluateInFirstChildFrameBody, -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 cancellable_, &OnEvaluated, pending);
}

void GtkWebView::setVisible(bool visible) {
  gtk_widget_set_visible(widget_, visible);
}

bool GtkWebView::visible() const {
  return gtk_widget_get_visible(widget_);
}

void GtkWebView::setFrame(const Rect& frame) {
  parent_.place(widget_, frame.x, frame.y, frame.width, frame.height);
}

Rect GtkWebView::frame() const {
  Rect frame;
  gtk_container_child_get(GTK_CONTAINER(parent_.layout), widget_, "x", &frame.x, "y", &frame.y,
                          nullptr);
  gtk_widget_get_size_request(widget_, &frame.width, &frame.height);
  return frame;
}

void GtkWebView::answerProxyChallenges(std::function<ProxyCredentials()> credentials) {
  proxyCredentials_ = std::move(credentials);
}

void GtkWebView::OnBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  std::string method;
  std::vector<std::string> arguments;
  if (ParseBridgeMessage(webkit_javascript_result_get_js_value(result), self->nonce_, method,
                         arguments))
    self->events_.scriptObjectCalled(method, arguments);
}

void GtkWebView::OnFrameLoadMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value))
    return;
  gchar* url = jsc_value_to_string(value);
  auto* self = static_cast<GtkWebView*>(data);
  self->events_.frameLoaded(self->reported(url));
  g_free(url);
}

void GtkWebView::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->engineStarted_ = true;
  if (event == WEBKIT_LOAD_STARTED) {
    // Also a load the page began itself (a link, a form, a script).
    self->awaitingStart_ = false;
    self->replacedUnderWay_ = false;
    self->loadUnderWay_ = true;
    self->loadFailed_ = false;
    self->errorAnswered_ = false;
    if (IsHttpUrl(uri))
      self->armTimeout();
    else
      self->disarmTimeout();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->showing_.clear();  // its navigation has gone ahead
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->loadUnderWay_ = false;
  }
  if (event == WEBKIT_LOAD_FINISHED && !self->awaitingStart_ && !self->loadFailed_) {
    // A failed load is timed on while the view tries it again.
    self->disarmTimeout();
    self->events_.frameLoaded(self->reported(uri ? uri : ""));
  }
}

gboolean GtkWebView::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error,
                                  gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  std::string url = failingUri ? failingUri : "";
  // A page load given up for another one was cancelled: told as that page's,
  // and no outcome of the new load.
  if (self->awaitingStart_ && self->replacedUnderWay_ &&
      UrlErrorCodeFor(error->domain, error->code) == kUrlErrorCancelled) {
    self->replacedUnderWay_ = false;
    self->events_.loadFailed(self->reported(url), self->reported(url), kUrlErrorCancelled);
    return TRUE;
  }
  // The end of a load this view replaced, or of one whose failure is told.
  if (self->awaitingStart_ || self->loadFailed_ || self->errorAnswered_)
    return TRUE;
  self->loadFailed_ = true;
  // The engine's own cancellations (a load replaced or stopped) come in its
  // network error domain; one from the network's I/O is no outcome. The
  // engine reports the address in its own spelling.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED &&
      IsSameLoadAddress(self->target_, url)) {
    self->recoverFromUnexplainedCancel(url);
    return TRUE;
  }
  self->reportFailure(url, url, UrlErrorCodeFor(error->domain, error->code));
  // Handled: the engine shows no error page of its own in the view.
  return TRUE;
}

gboolean GtkWebView::OnLoadFailedWithTlsErrors(WebKitWebView*, gchar* failingUri,
                                               GTlsCertificate* certificate,
                                               GTlsCertificateFlags flags, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (self->awaitingStart_ || self->loadFailed_ || self->errorAnswered_)
    return TRUE;
  self->loadFailed_ = true;
  self->certificateRefused(failingUri ? failingUri : "", certificate, flags);
  return TRUE;
}

void GtkWebView::certificateRefused(const std::string& url, GTlsCertificate* certificate,
                                    GTlsCertificateFlags flags) {
  std::string host = HostOf(url);
  GTlsCertificateFlags left = CertificateFlagsWithExtraAuthority(certificate, flags, host);
  // The allowance reaches the engine's network process on a path of its own,
  // so a retry can overtake it: a few retries, each after the failure before.
  if (left == 0 && tlsRetries_[host]++ < kTlsRetries) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view()),
                                                      certificate, host.c_str());
    retry(url);
    return;
  }
  reportFailure(url, url, UrlErrorCodeForCertificate(left == 0 ? flags : left));
}

void GtkWebView::recoverFromUnexplainedCancel(const std::string& url) {
  auto tryAgainOrReport = [this, url] {
    if (cancelRetries_++ < kUnexplainedCancelRetries)
      retry(url);
    else
      reportFailure(url, url, kUrlErrorCancelled);
  };
  // A page shown at the origin came from the bundle: no server to ask.
  if (!g_str_has_prefix(url.c_str(), "https://") ||
      (pageOrigin_ && LocalAddressAt(url, *pageOrigin_))) {
    tryAgainOrReport();
    return;
  }
  CheckServerCertificate(url, checkCancellable_,
                         [this, url, tryAgainOrReport](const ServerCertificate& checked) {
                           if (checked.certificate && checked.flags != 0)
                             certificateRefused(url, checked.certificate, checked.flags);
                           else
                             tryAgainOrReport();
                         });
}

gboolean GtkWebView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Sub-frames' documents are reported as the page's other resources are.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(responseDecision))
      return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    const char* uri = webkit_uri_response_get_uri(response);
    if (self->localPagesOnly_ && !IsLocalPageUrl(uri) &&
        !(self->pageOrigin_ && LocalAddressAt(uri ? uri : "", *self->pageOrigin_))) {
      webkit_policy_decision_ignore(decision);  // the load fails; the page stays
      return TRUE;
    }
    guint status = webkit_uri_response_get_status_code(response);
    if (IsHttpUrl(uri) && status >= 400 && !self->awaitingStart_) {
      // The engine may go on to show the answer's page, or fail the load on a
      // body it cannot show: that failure is this one, not reported again.
      self->errorAnswered_ = true;
      self->events_.errorResponse(self->reported(uri), self->reported(uri),
                                  static_cast<int>(status));
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->pageOrigin_) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* page = webkit_web_view_get_uri(self->view());
    // The engine may spell the address it was handed its own way, and the
    // view's address may already be the new one.
    if (uri && !self->showing_.empty() &&
        (IsSameLoadAddress(self->showing_, uri) || g_strcmp0(uri, page) == 0)) {
      self->showing_.clear();
      return FALSE;
    }
    // A reload of the page shown at the origin would ask the network for it:
    // it is shown anew from the bundle. (Sub-frames, whose navigations come
    // here too, never load the page's own address.)
    if (uri && page && g_strcmp0(uri, page) == 0 && LocalAddressAt(uri, *self->pageOrigin_)) {
      const std::string address = uri;
      webkit_policy_decision_ignore(decision);
      self->navigate(address);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    self->events_.newWindowRequested(uri ? uri : "");
    return TRUE;
  }
  return FALSE;
}

GtkWidget* GtkWebView::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // Windows a script opens never open here.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<GtkWebView*>(data)->events_.newWindowRequested(uri ? uri : "");
  return nullptr;
}

gboolean GtkWebView::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult*, gpointer data) {
  if (static_cast<GtkWebView*>(data)->standardContextMenu_)
    return FALSE;
  webkit_context_menu_remove_all(menu);
  return FALSE;
}

gboolean GtkWebView::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                    gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  if (!webkit_authentication_request_is_for_proxy(request) || !self->proxyCredentials_)
    return FALSE;
  // Answering a repeated challenge with the same pair again would never end:
  // the load goes on without credentials and ends in the proxy's refusal.
  if (webkit_authentication_request_is_retry(request)) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }
  ProxyCredentials credentials = self->proxyCredentials_();
  WebKitCredential* credential =
      webkit_credential_new(credentials.userName.c_str(), credentials.password.c_str(),
                            WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

void GtkWebView::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                       WebKitURIRequest*, gpointer data) {
  // The main resource is reported by the load's own signals.
  if (resource == webkit_web_view_get_main_resource(view))
    return;
  auto* self = static_cast<GtkWebView*>(data);
  if (!self->resources_.insert(resource).second)
    return;
  g_object_ref(resource);
  g_signal_connect(resource, "failed", G_CALLBACK(&OnResourceFailed), self);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(&OnResourceTlsFailed), self);
  g_signal_connect(resource, "notify::response", G_CALLBACK(&OnResourceResponse), self);
  g_signal_connect(resource, "finished", G_CALLBACK(&OnResourceFinished), self);
}

void GtkWebView::OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* uri = webkit_web_resource_get_uri(resource);
  self->events_.loadFailed(self->pageUrl(), self->reported(uri ? uri : ""),
                           UrlErrorCodeFor(error->domain, error->code));
}

void GtkWebView::OnResourceTlsFailed(WebKitWebResource* resource, GTlsCertificate*,
                                     GTlsCertificateFlags flags, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  const char* uri = webkit_web_resource_get_uri(resource);
  self->events_.loadFailed(self->pageUrl(), self->reported(uri ? uri : ""),
                           UrlErrorCodeForCertificate(flags));
}

void GtkWebView::OnResourceResponse(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebView*>(data);
  WebKitURIResponse* response = webkit_web_resource_get_response(WEBKIT_WEB_RESOURCE(object));
  if (!response)
    return;
  const char* uri = webkit_uri_response_get_uri(response);
  guint status = webkit_uri_response_get_status_code(response);
  if (IsHttpUrl(uri) && status >= 400)
    self->events_.errorResponse(self->pageUrl(), self->reported(uri), static_cast<int>(status));
}

void GtkWebView::OnResourceFinished(WebKitWebResource* resource, gpointer data) {
  static_cast<GtkWebView*>(data)->forget(resource);
}

void GtkWebView::forget(WebKitWebResource* resource) {
  if (resources_.erase(resource) == 0)
    return;
  g_signal_handlers_disconnect_by_data(resource, this);
  g_object_unref(resource);
}

class GtkWebViewFactory final : public WebViewFactory {
 public:
  std::unique_ptr<WebView> create(ParentView* parent, const WebViewSettings& settings,
                                  WebViewEvents& events) override {
    auto* window = dynamic_cast<Window*>(parent);
    if (!window)
      return nullptr;
    return std::make_unique<GtkWebView>(window->native(), settings, events);
  }
};

}  // namespace

GtkWidget* NativeWidgetForTesting(WebView* view) {
  auto* native = dynamic_cast<GtkWebView*>(view);
  return native ? native->widget_ : nullptr;
}

WebViewFactory& DefaultWebViewFactory() {
  static GtkWebViewFactory factory;
  return factory;
}

}  // namespace platform::web
