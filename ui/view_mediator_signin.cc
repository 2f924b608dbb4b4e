// The windowed mediator's sign-in: the sign-in page in the sign-in view (or the
// browser sign-on's waiting page), the type-3 window, and what the URLs these
// views finish loading mean for the workflow.
#include <map>
#include <string>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "api/records/workflow_states.h"
#include "installer_helpers/component_name.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/http_connector.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/url_utils.h"
#include "platform/net/proxy_settings.h"
#include "platform/web_view/url_error_codes.h"
#include "ui/browser_helper.h"
#include "ui/sign_in_urls.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_window.h"

namespace {

constexpr char kClass[] = "ViewMediatorUI";

// May be null, as may what Workflow, Profile and Window return, so callers test the pointer and
// skip the step without it.
IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

IWorkflowManager* Workflow() {
  IApplicationContext* context = Context();
  return context ? context->getWorkflowManager() : nullptr;
}

IUserProfile* Profile() {
  IApplicationContext* context = Context();
  return context ? context->getUserProfile() : nullptr;
}

ViewMediatorUIMac* Window() {
  return ViewMediatorUIMac::current();
}

std::string InterceptOrigin() {
  IApplicationContext* context = Context();
  return context ? context->config.getInterceptOrigin() : std::string();
}

// Does nothing without a workflow manager, as do SetState and NetworkError. Where a step sets
// both, the screen goes before the state.
void SetScreen(ScreenId screen) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->setCurrentScreen(screen);
}

void SetState(WorkflowStateId state) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->setCurrentState(state);
}

// The workflow takes this text as the failed address, but the callers here pass a reason such as
// "qisHtmlLoadError", or an empty text.
void NetworkError(const std::string& failedUrl) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->handleNetworkError(failedUrl);
}

void ToFront() {
  if (ViewMediatorUIMac* window = Window())
    window->bringApplicationToFront();
}

bool IsWebAddress(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// A view's load that could not connect asks for the proxy's credentials only
// when the load went through a proxy: a server that refuses a direct
// connection is unreachable, and its road is the network error's.
bool ConnectsThroughProxy(const std::string& url) {
  // The settings are read anew at each call; an empty answer for the address means a direct
  // connection.
  return !platform::net::ProxySettings::Read().ProxyFor(url).empty();
}

// Percent-decoded; as it is when it does not decode.
std::string Decoded(const std::string& text) {
  std::string decoded = text;
  return StringUtils::URLDecode(decoded) ? decoded : text;
}

// Percent-encoded; empty when it is not UTF-8.
std::string Encoded(const std::string& text) {
  std::string encoded = text;
  return StringUtils::URLEncode(encoded) ? encoded : std::string();
}

// A parameter that is absent and one that is empty both give an empty text. The value is decoded
// here: a%2Fb comes back as a/b.
std::string QueryValue(const std::string& url, const std::string& name) {
  std::map<std::string, std::string> parameters;
  ParseURLQueryParameters(url, parameters);
  const auto found = parameters.find(name);
  return found == parameters.end() ? std::string() : Decoded(found->second);
}

}  // namespace

// Starts the sign-in, or starts it again. With showSSOInfo set it tries the browser: the external
// address opens there and the internal one is loaded into the sign-in view. If the addresses
// cannot be had, it ends in a network error; if the browser does not open, it goes on to the
// sign-in page. Both failures clear showSSOInfo, so the next start goes straight to the page.
void ViewMediatorUI::startSignIn() {
  if (ViewMediatorUIMac* window = Window())
    window->showMainView();
  std::string errorText;
  IUserProfile* profile = Profile();
  const std::string pelkUrl = profile != nullptr ? profile->getPELKUrl(errorText) : std::string();
  SetScreen(SPINNER_BETWEEN_WELCOME_PELK);
  // A flag left from an earlier failure would make handleLoadComplete ignore the loads of this
  // attempt. socialSignIn goes back too, so that later errors are not labelled "social-pelk".
  qisViewError_.store(false);
  socialSignIn.store(false);
  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();

  if (showSSOInfo.load()) {
    SetScreen(SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);
    std::string internalUrl, externalUrl;
    if (profile == nullptr || !profile->getWebSSOUrls(internalUrl, externalUrl)) {
      qev->sendServiceEvent(EventName::kWebSSOGetUrlsFailed);
      ingest->sendErrorEvent(EventName::kWebSSOGetUrlsFailed, "SSO", "sso-urls", 704, "kep",
                             "get-urls-failed", 0, {});
      // Cleared before the error is raised, so a sign-in started by its handling no longer takes
      // the browser's road.
      showSSOInfo.store(false);
      NetworkError("");
      return;
    }
    if (openUrlInExternalBrowser(WebSSOBrowserInfo::getInstance().browserName(), externalUrl)) {
      ingest->sendEvent("", "SSO", "success", "sso-urls", "", {});
      signInView_.setUrl(internalUrl);
      return;
    }
    showSSOInfo.store(false);
  }

  // Tested only now, because the browser's road does not need this address. It is empty without a
  // user profile too, and the message then carries no error text.
  if (pelkUrl.empty()) {
    NetworkError("getPELKUrl-failed : " + errorText);
    return;
  }
  qev->sendServiceEvent(EventName::kPelkLoadStart);
  ingest->sendEvent(EventName::kPelkLoadStart, "PELK", "load-start", "pelk-page", "pelk", {});
  signInView_.setUrl(pelkUrl);
}

void ViewMediatorUI::showMainViewWithSpinner() {
  if (ViewMediatorUIMac* window = Window())
    window->showMainView();
  showStatusScreen(0);
}

// Reads the outcome of a sign-in step from the address itself, so a redirect counts even when its
// load failed (fromError). True means the address was dealt with. False means that the workflow
// was not moved: the view is in its error state, the redirect is a favicon or unidentified, or an
// ordinary page failed. The load-error callbacks go on to signInPageLoadFailed only after false.
bool ViewMediatorUI::handleLoadComplete(const std::string& url, bool fromError) {
  InstallerLog(nelvo::kLogTrace, kClass, "handleLoadComplete: %s",
               SignInUrls::Redacted(url).c_str());
  // Comes before the address is looked at: after a failure, a late load must not move the workflow
  // until startSignIn clears the flag.
  if (qisViewError_.load()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Ignoring handleLoadComplete as qis html view is in error state");
    return false;
  }
  const std::string origin = InterceptOrigin();
  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();

  switch (SignInUrls::Classify(url, origin)) {
    case SignInUrls::Kind::kType3: {
      // The view and its load are only prepared here. The window appears when
      // handleQisType3LoadComplete sees an ordinary page; until then the main view shows the
      // spinner.
      const std::string target = SignInUrls::Type3Target(url, origin);
      showMainViewWithSpinner();
      SetScreen(SPINNER_BEFORE_PELK_TYPE3);
      showQisType3Window(target, getLocalizedString("vdq.window.type3title"));
      SetState(SHOWING_TYPE3_SIGNIN_SCREEN);
      return true;
    }
    case SignInUrls::Kind::kDelegationStart:
      socialSignInStarts(url);
      return true;
    case SignInUrls::Kind::kDelegationEnd: {
      qev->sendServiceEvent(EventName::kPelkSocialEnd);
      ingest->sendEvent(EventName::kPelkSocialEnd, "PELK", "load-end", "pelk-page", "social-pelk",
                        {});
      // With an internal address the sign-in goes on in the view; without one it begins anew.
      // startSignIn brings up the main view itself, so that branch shows the status screen alone.
      const std::string internalUrl = QueryValue(url, "internal_url");
      if (!internalUrl.empty()) {
        signInView_.setUrl(internalUrl);
        showMainViewWithSpinner();
      } else {
        showStatusScreen(0);
        startSignIn();
      }
      ToFront();
      return true;
    }
    case SignInUrls::Kind::kDelegationError: {
      qev->sendServiceEvent(EventName::kPelkSocialError);
      ingest->sendErrorEvent(EventName::kPelkSocialError, "PELK", "signin", 704, "kep",
                             "pelk-social-error", 0, {});
      if (IWorkflowManager* workflow = Workflow())
        workflow->showErrorAlert("vdq.error.qis.socialSignIn", BUTTONS_RETRY_QUIT, "", "", "", "",
                                 false, {}, 0, "");
      SetState(START_SIGNIN_WORKFLOW);
      ToFront();
      return true;
    }
    case SignInUrls::Kind::kDeviceToken: {
      // The token is the user's sign-in: the log gets the address without it.
      InstallerLog(nelvo::kLogTrace, kClass, "got device token: %s",
                   SignInUrls::Redacted(url).c_str());
      // Stored before the state becomes SIGNIN_COMPLETE, so the token is there for whatever that
      // state starts.
      if (IUserProfile* profile = Profile())
        profile->deviceToken = SignInUrls::ParameterValue(url, "device_token=");
      showMainViewWithSpinner();
      SetScreen(SPINNER_AFTER_PELK_SCREEN);
      SetState(SIGNIN_COMPLETE);
      return true;
    }
    case SignInUrls::Kind::kCode:
      signInCodeArrived(url);
      return true;
    case SignInUrls::Kind::kError:
      signInErrorArrived(url);
      return true;
    // False lets a failed load of this address go on to the error road, while a successful one
    // changes nothing. The same holds for the unidentified redirect below.
    case SignInUrls::Kind::kFavicon:
      InstallerLog(nelvo::kLogInfo, kClass, "got nelvo redirect url: %s", url.c_str());
      return false;
    case SignInUrls::Kind::kUnidentified:
      unidentifiedRedirectArrived(url);
      return false;
    case SignInUrls::Kind::kOrdinary:
      break;
  }

  // An ordinary address whose load failed is no page to show; false leaves it to the caller's
  // error handling.
  if (fromError)
    return false;
  SetScreen(PELK_SCREEN);
  qev->sendServiceEvent(EventName::kPelkLoadEnd);
  ingest->sendEvent(EventName::kPelkLoadEnd, ingest->getSubCategoryForScreen(), "load-end",
                    "pelk-page", "pelk", {});
  // A quit confirmation stays in front of a sign-in page that finishes
  // behind it.
  IWorkflowManager* workflow = Workflow();
  // Without a workflow manager no confirmation is assumed and the view is shown. The method
  // returns true either way, since the page did load.
  const bool confirming = workflow != nullptr && workflow->sharedState().quitConfirmationShown != 0;
  if (!confirming)
    if (ViewMediatorUIMac* window = Window())
      window->showQisView();
  return true;
}

// The sign-in goes on in two places: the internal address in the sign-in view and the external one
// in the user's browser. A delegation-end or delegation-error redirect in the view is then handled
// by handleLoadComplete. socialSignIn stays set until the next startSignIn, so page errors on the
// way are labelled "social-pelk".
void ViewMediatorUI::socialSignInStarts(const std::string& url) {
  socialSignIn.store(true);
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kPelkSocialStart);
  IngestWrapper::getInstance()->sendEvent(EventName::kPelkSocialStart, "PELK", "load-start",
                                          "pelk-page", "social-pelk", {});
  signInView_.setUrl(QueryValue(url, "internal_url"));
  // The address comes from a redirect: only a web address reaches the
  // user's desktop, never a file or an option-like text.
  const std::string externalUrl = QueryValue(url, "external_url");
  if (IsWebAddress(externalUrl))
    OpenURLInDefaultBrowser(externalUrl, false);
  else
    InstallerLog(nelvo::kLogError, kClass,
                 "The social sign-in's external address is no web address; not opened");
}

// Trades the code in the address for a device token. The spinner comes up first, because the
// profile's call has to return before the outcome is known. Unlike the device-token redirect, this
// method stores no token itself; it only learns whether the call worked.
void ViewMediatorUI::signInCodeArrived(const std::string& url) {
  InstallerLog(nelvo::kLogTrace, kClass, "got code param in redirect url");
  showMainViewWithSpinner();
  ToFront();
  SetScreen(SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
  IngestWrapper* ingest = IngestWrapper::getInstance();
  const std::string code = SignInUrls::ParameterValue(url, "code=");
  IUserProfile* profile = Profile();
  if (profile != nullptr && profile->getDeviceTokenFromAuthCode(code)) {
    ingest->sendEvent("", ingest->getSubCategoryForScreen(), "success",
                      "device-token-from-auth-code", "", {});
    SetState(SIGNIN_COMPLETE);
    return;
  }
  QEVWrapper::getInstance()->sendServiceEvent(EventName::kWebSSOFetchTokenFromCodeFailed);
  ingest->sendErrorEvent(EventName::kWebSSOFetchTokenFromCodeFailed,
                         ingest->getSubCategoryForScreen(), "device-token-from-auth-code", 704,
                         "kep", "device-token-from-code-failed", 0, {});
  InstallerLog(nelvo::kLogError, kClass, "Unable to fetch device token from authorisation code");
  // The next start takes the sign-in page instead of asking the browser again.
  showSSOInfo.store(false);
  NetworkError("");
}

// Raises no dialog: the error is reported and the workflow goes back to START_SIGNIN_WORKFLOW.
// After a browser sign-on showSSOInfo is cleared first, so the new start falls back to the sign-in
// page; otherwise the page is simply tried again.
void ViewMediatorUI::signInErrorArrived(const std::string& url) {
  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  const std::string error = SignInUrls::ErrorText(url);
  QEVWrapper::EventParams hosted = {{"errorParamValue", error}};
  IngestWrapper::EventParams params = {{EventField::kLoadedUrl, Encoded(url)}};
  if (showSSOInfo.load()) {
    qev->sendServiceEventWithParams(EventName::kWebSSOSwitchToPELK, hosted);
    ingest->sendErrorEvent(EventName::kWebSSOSwitchToPELK, "SSO", "signin", 704, "kep", error, 0,
                           params);
    InstallerLog(nelvo::kLogInfo, kClass, "got error param in redirect url falling back");
    showSSOInfo.store(false);
  } else {
    qev->sendServiceEventWithParams(EventName::kPelkError, hosted);
    // Tells the two uses of the page apart; the browser's event carries no such value.
    params[EventField::kValue] = socialSignIn.load() ? "social-pelk" : "pelk";
    ingest->sendErrorEvent(EventName::kPelkError, "PELK", "signin", 704, "kep", error, 0, params);
  }
  SetState(START_SIGNIN_WORKFLOW);
  ToFront();
}

// Reports the address and leaves the view, the screen and the state as they are.
// handleLoadComplete returns false after it, so if the load had failed, the error road follows.
void ViewMediatorUI::unidentifiedRedirectArrived(const std::string& url) {
  const std::string encoded = Encoded(url);
  QEVWrapper::EventParams hosted = {{"loadedUrl", encoded}};
  QEVWrapper::getInstance()->sendServiceEventWithParams(EventName::kUnidentifiedNelvoRedirect,
                                                        hosted);
  const bool browser = showSSOInfo.load();
  IngestWrapper::EventParams params;
  if (!browser)
    params[EventField::kValue] = socialSignIn.load() ? "social-pelk" : "pelk";
  IngestWrapper::getInstance()->sendErrorEvent(EventName::kUnidentifiedNelvoRedirect,
                                               browser ? "SSO" : "PELK", "signin", 704, "kep",
                                               "unidentified-nelvo-redirect:" + encoded, 0, params);
  InstallerLog(nelvo::kLogInfo, kClass, "got nelvo redirect url: %s",
               SignInUrls::Redacted(url).c_str());
}

void ViewMediatorUI::OnQisLoadComplete(const std::string& url, void* context) {
  static_cast<ViewMediatorUI*>(context)->handleLoadComplete(url, false);
}

// The failing address, not the page's, goes through handleLoadComplete, since a redirect that
// carries a result counts although nothing was loaded from it.
void ViewMediatorUI::OnQisLoadWarning(int errorType, const std::string& pageUrl,
                                      const std::string& failingUrl, int code, void* context) {
  InstallerLog(nelvo::kLogWarn, kClass,
               "Warning in qis html type: Main Url: %s , Error in loading Url: %s type: %d code:%d",
               SignInUrls::Redacted(pageUrl).c_str(), SignInUrls::Redacted(failingUrl).c_str(),
               errorType, code);
  auto* self = static_cast<ViewMediatorUI*>(context);
  // handleLoadComplete gives false for a view in its error state as well, so the flag is tested
  // apart.
  if (self->handleLoadComplete(failingUrl, true) || self->qisViewError_.load())
    return;
  // The sign-in page's own load ended cancelled with nothing to show for it:
  // no page follows, so waiting on the view would wait for ever. It takes
  // the load-error road, whose network-error handling starts the sign-in
  // again. A cancelled part of a page (another address than the page's) is
  // the page's business; a view already in its error state has reported.
  if (code == platform::web::kUrlErrorCancelled && pageUrl == failingUrl)
    self->signInPageLoadFailed(errorType, failingUrl, code);
}

// Chooses how the failure is raised. Type 1 through a proxy becomes error 212 and a new start of
// the sign-in; type 1 on a direct connection is turned into type 2, which is reported and raised
// as a network error. The error flag is set before either, so callbacks that arrive meanwhile are
// ignored.
void ViewMediatorUI::signInPageLoadFailed(int errorType, const std::string& url, int code) {
  qisViewError_.store(true);
  if (errorType == 1 && !ConnectsThroughProxy(url))
    errorType = 2;
  if (errorType == 1) {
    if (IWorkflowManager* workflow = Workflow())
      workflow->handleError(212, true);
    SetState(START_SIGNIN_WORKFLOW);
    return;
  }
  if (errorType != 2)
    return;
  IngestWrapper::getInstance()->sendErrorEvent("", showSSOInfo.load() ? "SSO" : "PELK", "signin",
                                               704, "kep", "qisHtmlLoadError", code,
                                               {{EventField::kValue, SignInUrls::Redacted(url)}});
  NetworkError("qisHtmlLoadError");
}

// A device-token redirect, for example, may fail to load and still carry its result:
// handleLoadComplete takes the token and returns true, and no error is raised.
void ViewMediatorUI::OnQisLoadError(int errorType, const std::string& url, int code,
                                    void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  InstallerLog(nelvo::kLogError, kClass, "Error in qis html type: %d url: %s code:%d", errorType,
               SignInUrls::Redacted(url).c_str(), code);
  // A view in its error state has reported its failure: one failure is
  // reported once, so it is not retried twice or raised behind its dialog.
  if (self->handleLoadComplete(url, true) || self->qisViewError_.load())
    return;
  self->signInPageLoadFailed(errorType, url, code);
}

// Prepares the window's title, its view and the first load, without showing the window. The
// callbacks get this object as their context, so it must outlive the view's loads.
void ViewMediatorUI::showQisType3Window(const std::string& url, const std::string& title) {
  ViewMediatorUIMac* window = Window();
  if (window != nullptr)
    window->setQisType3WindowTitle(title);
  // Undoes an earlier failure, which would make handleQisType3LoadComplete ignore the new page.
  type3ViewError_.store(false);

  HtmlViewInitData data;
  data.parentViewPtr = window != nullptr ? window->getQisType3ParentView() : nullptr;
  data.callbackContext = this;
  data.loadCompleteCallbackFnPtr = &ViewMediatorUI::OnType3LoadComplete;
  data.loadErrorCallbackFnPtr = &ViewMediatorUI::OnType3LoadError;
  data.loadWarningCallbackFnPtr = &ViewMediatorUI::OnType3LoadWarning;
  IApplicationContext* context = Context();
  const std::string productName = context != nullptr ? context->config.getProductName() : "";
  std::string authTitle = getLocalizedString("vdq.window.title");
  // The localized title can hold a place for the product's name: "{0} sign-in" with the product
  // Demo gives "Demo sign-in". Without a localized title the name stands alone.
  if (authTitle.empty())
    authTitle = productName;
  else
    StringUtils::ReplaceAll(authTitle, "{0}", productName);
  data.titleForServerAuthDialog = authTitle;
  data.headerForServerAuthDialog = getLocalizedString("vdq.error.proxy.connecting");
  if (context != nullptr) {
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    // Credentials are handed over only when there is a user name; otherwise both fields stay as
    // they were.
    if (!proxy.userName.empty()) {
      data.proxyUserName = proxy.userName;
      data.proxyPassword = proxy.password;
    }
  }
  if (!type3View_.create(data))
    InstallerLog(nelvo::kLogError, kClass, "Failed to create the type3 view");
  type3View_.setUrl(url);
  if (registerHTMLView_ != nullptr)
    registerHTMLView_("qisType3", &type3View_);
}

// An ordinary address is a page for the user, so the window is shown. An intercept address ends
// the sign-in: the window is hidden, the token is taken from the address and stored, and only then
// does the state become SIGNIN_COMPLETE.
void ViewMediatorUI::handleQisType3LoadComplete(const std::string& url) {
  InstallerLog(nelvo::kLogTrace, kClass, "handleQisType3LoadComplete: %s",
               SignInUrls::Redacted(url).c_str());
  if (type3ViewError_.load()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Ignoring handleQisType3LoadComplete as qis type3 html view is in error state");
    return;
  }
  const std::string origin = InterceptOrigin();
  ViewMediatorUIMac* window = Window();
  if (!SignInUrls::IsInterceptUrl(url, origin)) {
    if (window != nullptr)
      window->showQisType3Window();
    currentView_.store(2);
    return;
  }
  if (window != nullptr)
    window->hideQisType3Window();
  currentView_.store(0);
  InstallerLog(nelvo::kLogTrace, kClass, "got device token: %s", SignInUrls::Redacted(url).c_str());
  if (IUserProfile* profile = Profile())
    profile->deviceToken = SignInUrls::Type3DeviceToken(url, origin);
  showMainViewWithSpinner();
  SetScreen(SPINNER_AFTER_PELK_TYPE3);
  SetState(SIGNIN_COMPLETE);
}

void ViewMediatorUI::OnType3LoadComplete(const std::string& url, void* context) {
  static_cast<ViewMediatorUI*>(context)->handleQisType3LoadComplete(url);
}

// Only logs: unlike the sign-in view's warning it never leads to an error, and so has no use for
// the context.
void ViewMediatorUI::OnType3LoadWarning(int errorType, const std::string& pageUrl,
                                        const std::string& failingUrl, int code, void*) {
  InstallerLog(nelvo::kLogWarn, kClass,
               "Warning in qistype3 html: Main Url: %s , Error in loading Url: %s type: %d code:%d",
               SignInUrls::Redacted(pageUrl).c_str(), SignInUrls::Redacted(failingUrl).c_str(),
               errorType, code);
}

// Takes the first road that fits: type 2 with code 401 is ignored, type 1 through a proxy raises
// error 212, the listed codes raise the insecure-address alert, and the rest becomes a network
// error. Unlike in the sign-in view, the failed address is not searched for a result.
void ViewMediatorUI::OnType3LoadError(int errorType, const std::string& url, int code,
                                      void* context) {
  auto* self = static_cast<ViewMediatorUI*>(context);
  const std::string logged = SignInUrls::Redacted(url);
  // Leaves before the error flag is set, so a page that finishes afterwards is still accepted.
  if (errorType == 2 && code == 401) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Ignoring error in qistype3 html type: %d url: %s code:%d", errorType,
                 logged.c_str(), code);
    return;
  }
  InstallerLog(nelvo::kLogError, kClass, "Error in qistype3 html type: %d url: %s code:%d",
               errorType, logged.c_str(), code);
  self->type3ViewError_.store(true);
  IWorkflowManager* workflow = Workflow();
  if (errorType == 1 && ConnectsThroughProxy(url)) {
    if (workflow != nullptr)
      workflow->handleError(212, true);
    SetState(START_SIGNIN_WORKFLOW);
    return;
  }
  // Both ends belong to the range: -1204 is taken here, while -1205 goes on to the network error
  // below.
  if ((code >= -1204 && code <= -1200) || code == -1022) {
    InstallerLog(nelvo::kLogError, kClass, "Error loading insecure url %s", logged.c_str());
    // The address up to and including its host: its port does not matter here.
    HTTPRequestInfo parts;
    HTTPConnector::ParseURL(url, parts);
    const size_t schemeEnd = url.find("://");
    // Keeps the address's own scheme, and puts http where it names none.
    const std::string host =
        (schemeEnd == std::string::npos ? std::string("http") : url.substr(0, schemeEnd)) + "://" +
        parts.host;
    if (workflow != nullptr) {
      workflow->setErrorDetail(std::to_string(code));
      workflow->setFailedUrl("vdq.error.qis.insecureUrl : " + host);
      workflow->showErrorAlert("vdq.error.qis.insecureUrl", BUTTONS_RETRY_QUIT, "704", host, "", "",
                               false, {}, 0, "");
    }
    // Makes the next startSignIn try the browser sign-on before the sign-in page.
    self->showSSOInfo.store(true);
    SetState(START_SIGNIN_WORKFLOW);
    return;
  }
  IngestWrapper::getInstance()->sendErrorEvent("", self->showSSOInfo.load() ? "SSO" : "PELK",
                                               "signin", 704, "kep", "qisType3HtmlLoadError", code,
                                               {{EventField::kValue, logged}});
  NetworkError("qisType3HtmlLoadError");
}
