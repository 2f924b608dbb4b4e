/*
 * Gives the native side one set of compile-time strings for its traffic with the page, split into
 * two flat namespaces: the names that pick a message, and the keys inside its JSON data. Nothing
 * here runs or holds state; a sender takes a name and keys from here, and the receiver has to
 * match the same text letter for letter. The compiler catches a renamed constant but not a changed
 * text: the build still passes and the two sides stop agreeing. The inline constexpr form lets
 * many source files include the header without duplicate definitions.
 */
#pragma once

// The words of the page protocol: the names of the messages between the native
// side and the page, and the members of their JSON data. The senders, the
// handlers and the tests spell them from here, and the page spells the same.
// A message's data is empty, a decimal integer, or one compact JSON object
// (JsonUtils::WriteCompact); which members are booleans and which are texts
// (also where a text holds "true" or "false") is fixed per message and noted
// at its sender.

namespace PageMessage {

// Native to page.
inline constexpr char kInitialize[] = "initialize";
// Ends with the whole text of `initialize`, so names have to be compared complete; a search for
// "initialize" within the name would match both messages.
inline constexpr char kReinitialize[] = "reinitialize";
inline constexpr char kShowSpinnerScreen[] = "showSpinnerScreen";
inline constexpr char kShowReconnectScreen[] = "showReconnectScreen";
inline constexpr char kShowResumeScreen[] = "showResumeScreen";
inline constexpr char kShowQuittingScreen[] = "showQuittingScreen";
inline constexpr char kShowWelcomeScreen[] = "showWelcomeScreen";
inline constexpr char kShowWebSSOPollingScreen[] = "showWebSSOPollingScreen";
inline constexpr char kShowPELKScreen[] = "showPELKScreen";
inline constexpr char kShowGDPRScreen[] = "showGDPRScreen";
inline constexpr char kUpdateUserProfile[] = "updateUserProfile";
inline constexpr char kInitMessagingClient[] = "initMessagingClient";
inline constexpr char kShowMainScreen[] = "showMainScreen";
inline constexpr char kShowProgressScreen[] = "showProgressScreen";
inline constexpr char kUpdateProgress[] = "updateProgress";
// The first 19 letters of this name are the whole of `showInstallComplete`, so a prefix test would
// take one message for the other.
inline constexpr char kShowInstallCompleteToast[] = "showInstallCompleteToast";
inline constexpr char kLoadSurvey[] = "loadSurvey";
inline constexpr char kLoadOnboarding[] = "loadOnboarding";
inline constexpr char kShowOnboardingSpinner[] = "showOnboardingSpinner";
inline constexpr char kShowInstallComplete[] = "showInstallComplete";
inline constexpr char kShowLaunchingScreen[] = "showLaunchingScreen";
inline constexpr char kShowErrorAlert[] = "showErrorAlert";
inline constexpr char kShowCompatibilityErrorAlert[] = "showCompatibilityErrorAlert";
inline constexpr char kShowProxyAlert[] = "showProxyAlert";
// Close to the key `showQuitConfirm` in PageField, but that one is a member of a message's data
// and this one names a message.
inline constexpr char kShowQuitConfirmation[] = "showQuitConfirmation";
inline constexpr char kShowLCTProgress[] = "showLCTProgress";
inline constexpr char kShowLCTComplete[] = "showLCTComplete";
inline constexpr char kShowLCTQuitConfirm[] = "showLCTQuitConfirm";
// The text sits on its own line only for length; the value is one string with no break in it.
inline constexpr char kShowSameInstallerAlreadyRunningExperience[] =
    "showSameInstallerAlreadyRunningExperience";

// Native to the windowed mediator, which turns them into `updateProgress`.
inline constexpr char kUpdateTVDInstallWeightage[] = "updateTVDInstallWeightage";
// The shorter name does not mean that the TVD part is left out: `tvdWeightage` is among this
// message's members in PageField.
inline constexpr char kUpdateInstallWeightage[] = "updateInstallWeightage";
inline constexpr char kUpdateTVDProgress[] = "updateTVDProgress";
inline constexpr char kUpdateAsyncProgress[] = "updateAsyncProgress";
inline constexpr char kUpdateProductProgress[] = "updateProductProgress";
inline constexpr char kUpdateTdsInitProgress[] = "updateTdsInitProgress";
inline constexpr char kUpdateProductExtractProgress[] = "updateProductExtractProgress";

// Page to native.
inline constexpr char kDocumentReady[] = "documentReady";
inline constexpr char kDocumentExpired[] = "documentExpired";
inline constexpr char kTopNavDragStart[] = "topNavDragStart";
inline constexpr char kTopNavDoubleClick[] = "topNavDoubleClick";
inline constexpr char kVdLogoClick[] = "vdLogoClick";
inline constexpr char kLogMessage[] = "logMessage";
inline constexpr char kSendToastAnalytics[] = "sendToastAnalytics";
// All lower case, unlike `openFileURL` next to it. Case counts in a string comparison, so
// "openUrl" or "openURL" would not match.
inline constexpr char kOpenUrl[] = "openurl";
inline constexpr char kOpenFileURL[] = "openFileURL";
inline constexpr char kWelcomeContinue[] = "welcomeContinue";
inline constexpr char kCancelButtonClicked[] = "cancelButtonClicked";
// Yes and No are two message names, not one name with a boolean member, so code that waits for the
// answer has to handle both.
inline constexpr char kQuitConfirmationYesClicked[] = "quitConfirmationYesClicked";
inline constexpr char kQuitConfirmationNoClicked[] = "quitConfirmationNoClicked";
inline constexpr char kRetryClicked[] = "retryClicked";
inline constexpr char kProxyAlertLoginButtonClicked[] = "proxyAlertLoginButtonClicked";
inline constexpr char kErrorLinkClicked[] = "errorLinkClicked";
inline constexpr char kEditLocationClicked[] = "editLocationClicked";
inline constexpr char kOpenVDD[] = "openVDD";
inline constexpr char kIgnoreProductInstall[] = "ignoreProductInstall";
inline constexpr char kGdprConfirmed[] = "gdprConfirmed";
inline constexpr char kPiiLearnMoreClicked[] = "piiLearnMoreClicked";
inline constexpr char kPiiAccountPreferencesClicked[] = "piiAccountPreferencesClicked";
inline constexpr char kHelpMenuOpened[] = "helpMenuOpened";
inline constexpr char kHelpMenuItemClicked[] = "helpMenuItemClicked";
inline constexpr char kChatClientInitialized[] = "chatClientInitialized";
inline constexpr char kChatClientClicked[] = "chatClientClicked";
inline constexpr char kDelayToastAction[] = "delayToastAction";
inline constexpr char kSurveyRendered[] = "surveyRendered";
inline constexpr char kSurveyAction[] = "surveyAction";
inline constexpr char kSurveyAllQuestionsAnswered[] = "surveyAllQuestionsAnswered";
inline constexpr char kSummaryContinueClicked[] = "summaryContinueClicked";
// The rendered and action messages exist once for the survey and once for onboarding, under
// separate names; handling one pair does not cover the other.
inline constexpr char kOnboardingRendered[] = "onboardingRendered";
inline constexpr char kOnboardingAction[] = "onboardingAction";
inline constexpr char kOpenTaskManager[] = "openTaskManager";
inline constexpr char kPostLCTWorkflowQuit[] = "postLCTWorkflowQuit";

}  // namespace PageMessage

// Members of the messages' JSON data.
namespace PageField {

// `initialize` and `reinitialize`.
inline constexpr char kApplicationName[] = "applicationName";
// The constants are char arrays, so `==` between one of them and another C string compares
// addresses, not text; use strcmp, or put a std::string or std::string_view on one side. sizeof
// also counts the terminating null: it gives 8 here for the 7 letters of "sapCode".
inline constexpr char kSapCode[] = "sapCode";
inline constexpr char kPlatform[] = "platform";
inline constexpr char kIsHighDpi[] = "isHighDpi";
inline constexpr char kLocale[] = "locale";
inline constexpr char kIsTestWorkflow[] = "isTestWorkflow";
inline constexpr char kEnvironment[] = "environment";
inline constexpr char kAutoDeleteAfterInstall[] = "autoDeleteAfterInstall";
inline constexpr char kLocalizationStringMap[] = "localizationStringMap";
inline constexpr char kIsVDDOnly[] = "isVDDOnly";
inline constexpr char kInAppInstaller[] = "inAppInstaller";
inline constexpr char kSurveyTestFlag[] = "surveyTestFlag";
// "true" only when the bundle carries the page's autopilot file (test runs).
inline constexpr char kAutopilot[] = "autopilot";

// Screens.
inline constexpr char kShowElevationInfo[] = "showElevationInfo";
// The `show` prefix is shared with the screen messages, but these are keys inside a message's data
// and do not select a message themselves.
inline constexpr char kShowSSOInfo[] = "showSSOInfo";
inline constexpr char kShowPIINotice[] = "showPIINotice";
inline constexpr char kEmail[] = "email";

// `updateProgress`.
inline constexpr char kProgress[] = "progress";
inline constexpr char kProgressTitle[] = "progressTitle";
inline constexpr char kProgressDescription[] = "progressDescription";
// The remaining time is spread over two keys, this one and `minutesLeftMax`, so a change to how
// one is written has to consider the other.
inline constexpr char kMinutesLeftMin[] = "minutesLeftMin";
inline constexpr char kMinutesLeftMax[] = "minutesLeftMax";
inline constexpr char kSlowDownProgress[] = "slowDownProgress";
inline constexpr char kIsToastTimerNeeded[] = "isToastTimerNeeded";

// `updateInstallWeightage`.
inline constexpr char kTvdWeightage[] = "tvdWeightage";
inline constexpr char kAsyncWeightage[] = "asyncWeightage";
inline constexpr char kProductWeightage[] = "productWeightage";

// `loadSurvey` and `loadOnboarding`.
inline constexpr char kError[] = "error";
// A key within the message's JSON object, not the message's data as a whole.
inline constexpr char kData[] = "data";

// `showQuitConfirmation`.
inline constexpr char kIsMessageFromNative[] = "isMessageFromNative";
inline constexpr char kShowQuitConfirmationFeedback[] = "showQuitConfirmationFeedback";
inline constexpr char kFeedbackOptions[] = "feedbackOptions";
inline constexpr char kLctData[] = "lctData";
// Spelled with "Lct", while the message names use "LCT", as in `showLCTProgress`; the two
// spellings do not match each other.
inline constexpr char kEnableLct[] = "enableLct";
inline constexpr char kLctConsentPrechecked[] = "lctConsentPrechecked";

// `showErrorAlert` in its three forms.
inline constexpr char kErrorType[] = "errorType";
inline constexpr char kErrorTitle[] = "errorTitle";
inline constexpr char kErrorCode[] = "errorCode";
inline constexpr char kErrorParam[] = "errorParam";
inline constexpr char kMoreInfoLink[] = "moreInfoLink";
inline constexpr char kAppendParamsAtEnd[] = "appendParamsAtEnd";
inline constexpr char kAppendChatClientLink[] = "appendChatClientLink";
inline constexpr char kDialogTypeConfirmation[] = "dialogTypeConfirmation";
inline constexpr char kShowIncompatibilityDetails[] = "showIncompatibilityDetails";
inline constexpr char kButtonsData[] = "buttonsData";
inline constexpr char kErrorFixes[] = "errorFixes";
inline constexpr char kAdditionalErrorDescription[] = "additionalErrorDescription";
// Each button has a pair of keys, one ending in `Str` and one in `ActionStr`. The primary and
// secondary pairs differ only in their first word, and the compiler accepts any of the four in
// place of another, so a swap goes unnoticed until the alert is shown.
inline constexpr char kPrimaryButtonStr[] = "primaryButtonStr";
inline constexpr char kPrimaryButtonActionStr[] = "primaryButtonActionStr";
inline constexpr char kSecondaryButtonStr[] = "secondaryButtonStr";
inline constexpr char kSecondaryButtonActionStr[] = "secondaryButtonActionStr";
inline constexpr char kConfirmActionAnalyticsDesc[] = "confirmActionAnalyticsDesc";
inline constexpr char kConfirmActionUrl[] = "confirmActionUrl";
inline constexpr char kShowQuitConfirm[] = "showQuitConfirm";

// Page answers.
inline constexpr char kFeedback[] = "feedback";
// Singular, in the page's answer; the plural `feedbackOptions` goes the other way, in
// `showQuitConfirmation`.
inline constexpr char kFeedbackOption[] = "feedbackOption";
inline constexpr char kLctConsentValue[] = "lctConsentValue";
inline constexpr char kUserName[] = "userName";
inline constexpr char kPassword[] = "password";
inline constexpr char kRememberMe[] = "rememberMe";
// General keys such as `type`, `id`, `action` and `value` do not tell which message they came
// from, so the message name has to be settled before they are interpreted. Changing such a text
// affects every message that uses the constant.
inline constexpr char kType[] = "type";
inline constexpr char kId[] = "id";
inline constexpr char kAction[] = "action";
inline constexpr char kIntentCategory[] = "intentCategory";
// The dot is part of the key's text: the constant is the 11 characters "event.value", and nothing
// here divides it into an `event` object with a `value` member.
inline constexpr char kEventValue[] = "event.value";
inline constexpr char kEventType[] = "event.type";
inline constexpr char kEventSubType[] = "event.subType";
// Not a duplicate of the constant above: that one has a capital T, this one a small t. JSON member
// names are case-sensitive, so data that carries "event.subType" has nothing under
// "event.subtype", and merging the two constants would lose one spelling. The unprefixed `subType`
// further down is a third key.
inline constexpr char kEventSubtype[] = "event.subtype";
inline constexpr char kContentAction[] = "content.action";
inline constexpr char kScreen[] = "screen";
inline constexpr char kCard[] = "card";
inline constexpr char kValue[] = "value";
inline constexpr char kSequence[] = "sequence";
inline constexpr char kErrorDesc[] = "errorDesc";
inline constexpr char kViewType[] = "view_type";
// Written with an underscore, like `view_type` and unlike `subType` below; "contextGuid" would be
// a different key.
inline constexpr char kContextGuid[] = "context_guid";
inline constexpr char kSubType[] = "subType";
inline constexpr char kCount[] = "count";

}  // namespace PageField
