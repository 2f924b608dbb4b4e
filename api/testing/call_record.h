#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace coretest {

// What the recording fakes were asked, in order: "+UserProfile" when one is
// made, "UserProfile::initSignInConfig(PROD)" for a call, "~UserProfile" when
// one goes; and what they answer. Safe from any thread.
class CallRecord {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  // The calls that begin with `prefix`, in order.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  bool contains(const std::string& call) const;
  // Forgets the calls and packets so far (what the fakes answer stays).
  void clearCalls();

  // The packets the fake gateway was asked to send: (type, payload).
  void addPacket(int32_t type, std::string payload);
  std::vector<std::pair<int32_t, std::string>> packets() const;

  // Runs after each call is recorded, on the caller's thread (as a peer
  // that answers at once would); set before the threads that record start.
  std::function<void(const std::string& call)> afterCall;

  // What the fakes answer.
  bool initMessageGatewayResult = true;
  std::atomic<int32_t> gatewayState{0};
  std::string gatewayFailureTag;
  std::atomic<int32_t> networkState{1};
  bool kvlInitialized = true;
  // The system proxy's credentials the sign-in wrapper finds; none when
  // `systemProxyFound` is false.
  bool systemProxyFound = false;
  std::string systemProxyUserName;
  std::string systemProxyPassword;
  bool tmpAccessible = true;
  std::string tmpPermission = "493";
  std::string privateTmpPermission = "511";
  bool runApplicationResult = true;
  // Runs inside the fake main loop (as the application's own handlers would).
  std::function<void()> duringRunApplication;
  // The recording view mediator answers a localized text it was given no
  // entry for as prefix + key when a prefix is set.
  std::string localizedStringPrefix;
  std::string localizedUrlPrefix;
  std::string windowDimsArgument = "--dims=0:0:800:600:0";
  bool hasMainWindow = true;
  bool surveyTestMode = false;
  // Log collection is enabled, and the error codes it is enabled for.
  bool lctEnabled = false;
  std::vector<std::string> lctErrorCodes;
  std::string systemRequirementURL;
  // The package service: whether the description downloads, what its
  // readers answer and fill in (the pre-delivered reader only version and
  // platform), and what a package download does (true when not set).
  bool applicationsXmlDownloaded = true;
  int32_t applicationInfoResult = 0;
  bool applicationInfoReadable = true;
  std::string bootstrapperVersion;
  std::string bootstrapperManifestUrl;
  std::string tvdApplicationXml;
  std::string tvdVersion;
  std::string tvdPlatform;
  int64_t totalAssetSize = 0;
  std::function<bool(const std::string& manifestUrl, const std::string& folder)> downloadPackage;
  // Whether the messaging library initialises.
  bool trellanInitialized = true;
  // The product installation shows an error dialog or a confirmation.
  std::atomic<bool> errorOrConfirmationShown{false};
  // The pre-delivered products, and whether asynchronous install is supported.
  int32_t asyncProductCount = 0;
  bool asyncInstallSupported = false;
  bool asyncInstallResult = true;
  // Whether the Install Helper starts and authenticates.
  bool installHelperLaunched = true;
  // What the privileged helper tool's re-bless request answers.
  int32_t reBlessStatus = 4;
  // The catalogue: false when it lists no version; its translation mode; its
  // bundle identifier (none when empty).
  bool hasProductVersions = true;
  bool translationModeEnabled = false;
  std::string bundleId;
  // The compatibility check's answer, the script's verdict and failing
  // items, and the minimum operating system it gives.
  int32_t applicableVersionResult = 0;
  int32_t scriptFailKind = -1;
  std::vector<std::string> scriptFailingMessages;
  std::string minimumOSVersionRequired;
  // What the desktop client's and the desktop service's launches answer, and
  // the feature service's reference products.
  bool desktopClientStarts = true;
  bool desktopServiceStarts = true;
  // Whether this process's Install Helper handshake succeeds.
  bool installHelperHandshake = true;
  std::vector<std::string> refProductList;
  std::string bearerToken;
  // The sign-in: already signed in, the profile read's code and error tag,
  // and whether the account is of type1.
  bool userLoggedIn = false;
  int32_t storeDeviceTokenResult = 0;
  std::string storeDeviceTokenErrorTag;
  bool type1Account = false;
  // The sign-in page address (empty: failing with `pelkError`), the browser
  // sign-on's two pages (failing when either is empty) and the device token
  // an authorisation code gives (failing when empty).
  std::string pelkUrl;
  std::string pelkError;
  std::string webSSOInternalUrl;
  std::string webSSOExternalUrl;
  std::string deviceTokenFromCode;
  // The error code the recording ingest wrapper's error properties carry;
  // none when empty.
  std::string errorCodeProperty;
  std::string messagingClientConfig = "{\"fake\":\"messaging client config\"}\n";

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<int32_t, std::string>> packets_;
};

}  // namespace coretest
