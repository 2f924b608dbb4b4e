#pragma once

// Where the tests find what this build made and the checkout holds: programs they start,
// libraries they load or copy, folders and files they read. The values live in one source the
// build generates (testbed/CMakeLists.txt) rather than in compile definitions, so no other
// source's compile command names the checkout and a second clone reuses every object ccache
// has of the first.
//
// Character arrays, constant-initialised: safe to read while other sources' statics are made.
namespace build_paths {

// The installer and programs beside it.
extern const char kInstallerBundle[];        // Vandry Installer.app in the build tree
extern const char kInstallerWithoutHooks[];  // the installer program without test hooks
extern const char kHookProbe[];              // what test-only variables reach, with test hooks
extern const char kHookProbeWithoutHooks[];  // the same without test hooks
extern const char kOtherInstallerPeer[];     // the other copy of the second-instance tests
extern const char kScriptRunner[];
extern const char kRendererProbe[];

// The testbed's programs and stand-ins.
extern const char kSleeper[];
extern const char kIdReporter[];
extern const char kOpenerRecorder[];
extern const char kLogCollector[];
extern const char kMakerServices[];
extern const char kKvluHelperDouble[];
extern const char kInstallHelperDouble[];
extern const char kDesktopProgramDouble[];
extern const char kHelperToolDouble[];
extern const char kPrivilegedCommandDouble[];
extern const char kSetupToolDouble[];
extern const char kFakeQfx[];                 // the package-install library's stand-in
extern const char kFakeHtmlViewTester[];      // the view tester library's stand-in
extern const char kFakeTrellan[];             // the messaging library's stand-in
extern const char kFakeTrellanWithoutSend[];  // ... without sendMessage
extern const char kFakeTrellanInitFails[];    // ... whose initializeTrellan fails

// Peers of single libraries' tests.
extern const char kBridgeTestPeer[];    // nelvoutils' comm bridge
extern const char kGatewayTestPeer[];   // elevation's message gateway
extern const char kKvlProcessDouble[];  // signin/foundation's process tests

// The benchmark tools bench_test runs.
extern const char kDleFetch[];
extern const char kHttpsRequests[];
extern const char kPdmOverlap[];

// Folders the build fills.
extern const char kTestCertDir[];       // the test certificate authority and server certificates
extern const char kTestSigningDir[];    // the test code-signing authorities
extern const char kTestLocales[];       // compiled locales, for LOCPATH
extern const char kWebExtensionsDir[];  // the web process extension

// The source tree.
extern const char kUiTestPages[];              // ui/test_pages
extern const char kWebViewTestPages[];         // platform/web_view/test_pages
extern const char kBundleResources[];          // app/Resources, the page as it ships
extern const char kAnalyticsDeploymentFile[];  // analytics/analytics_deployment.json
extern const char kKvlDeploymentFile[];        // signin/foundation/kvl_deployment.json
extern const char kLsanSuppressions[];         // platform/web_view/lsan_suppressions.txt

}  // namespace build_paths
