#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace talvo::kvl {

// Outcome of every sign-in library operation that can fail, carried as a
// std::error_code so that the library, its controller and the installer
// compare, log and describe outcomes the same way. The range tells the area:
// 0-12 general, 101-109 network and HTTP, 201-251 profile, principal, workflow
// and storage, 255 a caught exception, 301-326 identity service, 401-408
// profile states, 501-504 internal.
enum class KvlStatusCode : int32_t {
  Success = 0,
  ProfileResultPending = 1,
  NotConfigured = 2,
  AlreadyConfigured = 3,
  NotImplemented = 4,
  InvalidParam = 5,
  InvalidKvlConfig = 6,
  InvalidNotificationId = 7,
  InvalidApplicationId = 8,
  InvalidApplicationVersion = 9,
  InvalidProfileStatus = 10,
  SignInNotAvailable = 11,
  FeatureNotAvailable = 12,

  InvalidUrl = 101,
  NetworkError = 102,
  ProxyAuthenticationRequired = 103,
  UnauthorisedServerCall = 104,
  HttpRequestCancelled = 105,
  HttpRequestTimedOut = 106,
  HttpFailure = 107,
  HttpSslFailure = 108,
  HttpBadRequest = 109,

  ExceptionRetrievingLatestProfile = 201,
  FailedToSaveProfileLocally = 205,
  FailedToFetchPrincipal = 206,
  FailedToFetchCachedProfile = 207,
  FailedToParseCachedProfile = 208,
  FailedToDeleteCachedProfile = 209,
  ProfileDaoFailure = 210,
  DeviceIdAndPrincipalMismatch = 211,
  ErrorFetchingAccessToken = 214,
  PrincipalNotFound = 218,
  PrincipalStorageFailure = 219,
  InvalidDeviceToken = 220,
  CachedProfileAndPrincipalMismatch = 221,
  RuntimeModeMismatchInCachedProfile = 222,
  ApplicationIdMismatchInCachedProfile = 223,
  AccessDeniedSaveProfile = 224,
  AccessDeniedGetCachedProfile = 225,
  AccessDeniedDeleteCachedProfile = 226,
  AccessDeniedPrincipal = 227,
  CachedProfileNotFound = 228,
  WorkflowRetrievalFailed = 229,
  FailedToCreateRequestBody = 230,
  ErrorFetchingPelkWorkflow = 231,
  ErrorFetchingWorkflow = 232,
  ErrorFetchingJumpToken = 233,
  WorkflowJsonParsingError = 234,
  InvalidWorkflowType = 235,
  ParsingError = 236,
  StorageParseError = 237,
  StorageAccessDenied = 238,
  StorageReadError = 239,
  StorageWriteError = 240,
  StorageDeleteError = 241,
  StorageDataNotFound = 242,
  StorageInsufficientMemory = 243,
  StorageInsufficientSize = 244,
  StorageDataConversionFailure = 245,
  StorageNoData = 246,
  KvluNotifiedTokenUnavailable = 248,
  SessionIdMismatch = 249,
  FailedToLoadStorageToMemory = 250,
  ClockRolledBack = 251,

  CaughtException = 255,

  QisAccessDenied = 301,
  QisInvalidClient = 302,
  QisInvalidGrant = 303,
  QisUnauthorizedClient = 304,
  QisUnsupportedResponseType = 305,
  QisInvalidScope = 306,
  QisUnsupportedGrantType = 307,
  QisBadRequest = 308,
  QisTouChanged = 309,
  QisRevokeDeviceTokenFailed = 310,
  QisTouNotCurrent = 311,
  QisEmailVerificationRequired = 312,
  QisAccountNeedsAttention = 313,
  QisAccountDisabled = 314,
  QisSubscriptionNeedsAttention = 315,
  QisNoCurrentSubscription = 316,
  QisJumpUrlRequired = 317,
  QisPasswordChanged = 318,
  QisEmailUpdateRequired = 319,
  QisAgeConfirmationPending = 320,
  QisNotForNonType1Accounts = 321,
  QisUnknownError = 322,
  QisNotForType1Accounts = 323,
  QisTooManyRequests = 326,

  WorkflowRequired = 401,
  ProfileExpired = 402,
  ProfileUnavailable = 403,
  ProfileDenied = 404,
  ProfileLocaleReconfigure = 406,
  ProfileSignin = 407,
  ProfileSignout = 408,

  InternalError = 501,
  RuntimeError = 502,
  GenericFailure = 503,
  UserAborted = 504,
};

// The one error category of KvlStatusCode. It holds no data, so its single
// instance needs no run-time construction and may be used from any thread at
// any time.
class KvlStatusCodeCategory final : public std::error_category {
 public:
  constexpr KvlStatusCodeCategory() noexcept = default;
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const std::error_category& GetKvlStatusCodeCategory() noexcept;

std::error_code make_error_code(KvlStatusCode code) noexcept;

}  // namespace talvo::kvl

template <>
struct std::is_error_code_enum<talvo::kvl::KvlStatusCode> : std::true_type {};
