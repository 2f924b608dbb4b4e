#pragma once

// The words of the installer's analytics: the names of its events and the
// fields its callers set, as the hosted-event and ingest services know them.
// The wrappers, their callers and the tests spell them from here, as
// ui/page_messages.h is for the page. An ingest event is named by its tag
// ("event.context_guid"), when it has one, and sorted by its subcategory, type
// and subtype; a hosted event by its event code, a service event
// (`TVDC_SERVICE`) by its "eventType". Most moments go to both services under
// one name.

namespace EventName {

// Service events ("eventType") and ingest tags.
inline constexpr char kAlreadySignedIn[] = "zeq-already-signed-in";
inline constexpr char kAppstoreInstalledProduct[] = "zeq-appstore-installed-product";
inline constexpr char kAppstoreProductLaunch[] = "zeq-appstore-product-launch";
inline constexpr char kBrannokLaunch[] = "zeq-brannok-launch";
inline constexpr char kCarouselLoadEnd[] = "zeq-carousel-load-end";
inline constexpr char kCarouselLoadStart[] = "zeq-carousel-load-start";
inline constexpr char kCompatibilityCheckFail[] = "zeq-compatibility-check-fail";
inline constexpr char kCompatibilityCheckOldVersion[] = "zeq-compatibility-check-old-version";
inline constexpr char kCompatibilityCheckPass[] = "zeq-compatibility-check-pass";
inline constexpr char kInitFailure[] = "zeq-init-failure";
inline constexpr char kLaunch[] = "zeq-launch";
inline constexpr char kLogin[] = "zeq-login";
inline constexpr char kPelkError[] = "zeq-PELK-error";
inline constexpr char kPelkLoadEnd[] = "zeq-pelk-load-end";
inline constexpr char kPelkLoadStart[] = "zeq-pelk-load-start";
inline constexpr char kPelkSocialEnd[] = "zeq-pelk-social-end";
inline constexpr char kPelkSocialError[] = "zeq-pelk-social-error";
inline constexpr char kPelkSocialStart[] = "zeq-pelk-social-start";
inline constexpr char kPiiAlreadyAccepted[] = "zeq-pii-already-accepted";
inline constexpr char kPiiNoticeContinue[] = "zeq-pii-notice-continue";
inline constexpr char kPiiNoticeLearnMore[] = "zeq-pii-notice-learn-more";
inline constexpr char kProxyMode[] = "zeq-proxy-mode";
inline constexpr char kQuitClicked[] = "zeq-quit-clicked";
inline constexpr char kSecurityPrompt[] = "zeq-security-prompt";
inline constexpr char kSecurityPromptNo[] = "zeq-security-prompt-no";
inline constexpr char kSecurityPromptSkipped[] = "zeq-security-prompt-skipped";
inline constexpr char kSecurityPromptYes[] = "zeq-security-prompt-yes";
inline constexpr char kUiLaunch[] = "zeq-ui-launch";
inline constexpr char kUnidentifiedNelvoRedirect[] = "zeq-unidentified-nelvo-redirect";
inline constexpr char kWebSSOFetchTokenFromCodeFailed[] = "zeq-webSSO-fetchTokenFromCode-failed";
inline constexpr char kWebSSOGetUrlsFailed[] = "zeq-webSSO-getUrls-failed";
inline constexpr char kWebSSOOpenBrowserFallback[] = "zeq-webSSO-openBrowser-fallback";
inline constexpr char kWebSSOOpenBrowserSuccess[] = "zeq-webSSO-openBrowser-success";
inline constexpr char kWebSSOOpenBrowserUnidentified[] = "zeq-webSSO-openBrowser-unidentified";
inline constexpr char kWebSSOSkipped[] = "zeq-webSSO-skipped";
inline constexpr char kWebSSOSwitchToPELK[] = "zeq-webSSO-switchToPELK";
inline constexpr char kWebSSOWelcome[] = "zeq-webSSO-welcome";
inline constexpr char kWelcome[] = "zeq-welcome";
inline constexpr char kWelcomeContinueClicked[] = "zeq-welcome-continue-clicked";
inline constexpr char kWelcomeSkipped[] = "zeq-welcome-skipped";
inline constexpr char kWindowLoad[] = "zeq-window-load";
inline constexpr char kWorkflowStart[] = "zeq-workflow-start";

// Hosted event codes; the download and install ones are also ingest tags.
inline constexpr char kServiceEvent[] = "TVDC_SERVICE";
inline constexpr char kDownloadStart[] = "TVDC_BOOTSTRAP_DL_START";
inline constexpr char kDownloadRetry[] = "TVDC_BOOTSTRAP_DL_RETRY";
inline constexpr char kDownloadEnd[] = "TVDC_BOOTSTRAP_DL_END";
inline constexpr char kDownloadFatalError[] = "TVDC_BOOTSTRAP_DL_FATAL_ERROR";
inline constexpr char kInstallStart[] = "TVDC_BOOTSTRAP_INSTALL_START";
inline constexpr char kInstallEnd[] = "TVDC_BOOTSTRAP_INSTALL_END";
inline constexpr char kInstallFatalError[] = "TVDC_BOOTSTRAP_INSTALL_FATAL_ERROR";
inline constexpr char kConsentAlreadyAccepted[] = "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED";
// Ends with a blank, as the service knows it.
inline constexpr char kConsentAccepted[] = "DATA_COLLECTION_CONSENT_ACCEPTED ";

}  // namespace EventName

// Fields of the events that the wrappers' callers set; the wrappers' own base
// fields are written where they are filled in.
namespace EventField {

// Ingest: the event's name and sort, then what callers add.
inline constexpr char kTag[] = "event.context_guid";
inline constexpr char kSubcategory[] = "event.subcategory";
inline constexpr char kType[] = "event.type";
inline constexpr char kSubtype[] = "event.subtype";
inline constexpr char kValue[] = "event.value";
inline constexpr char kCount[] = "event.count";
inline constexpr char kBuild[] = "event.build";
inline constexpr char kPageName[] = "event.pagename";
inline constexpr char kWorkflow[] = "event.workflow";
inline constexpr char kErrorCode[] = "event.error_code";
inline constexpr char kErrorType[] = "event.error_type";
inline constexpr char kErrorDescription[] = "event.error_desc";
inline constexpr char kSubErrorCode[] = "vdq.sub_error_code";
inline constexpr char kViewType[] = "ui.view_type";
inline constexpr char kSequence[] = "ui.sequence";
inline constexpr char kTransactionNumber[] = "trn.number";
inline constexpr char kTransactionProduct[] = "trn.product";
inline constexpr char kTransactionQuantity[] = "trn.quantity";
inline constexpr char kTotalTime[] = "vdq.totalTime";
inline constexpr char kParams[] = "vdq.params";
inline constexpr char kLoadedUrl[] = "vdq.loaded_url";
inline constexpr char kEventCode[] = "vdq.event_code";
inline constexpr char kEventType[] = "vdq.event_type";
inline constexpr char kExecutionError[] = "vdq.execution_error";
inline constexpr char kFailingParamsPrefix[] = "vdq.failing_params_";
inline constexpr char kLatestApplicableVersion[] = "vdq.latest_applicable_version";
inline constexpr char kVersionBlocking[] = "vdq.version_blocking";
inline constexpr char kVersionGettingInstalled[] = "vdq.version_getting_installed";
inline constexpr char kVersionsSkippedDueToOsRange[] = "vdq.versions_skipped_due_to_os_range";
inline constexpr char kVersionsSkippedDueToScript[] = "vdq.versions_skipped_due_to_script";

// Hosted events.
inline constexpr char kHostedEventType[] = "eventType";
inline constexpr char kHostedErrorCode[] = "Error_Code";
inline constexpr char kHostedErrorSubCode[] = "Error_SubCode";

}  // namespace EventField
