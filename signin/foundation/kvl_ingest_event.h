#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// "user.service_code" of a scope: "," becomes "|" (network, workflow and
// profile events) or "_" (storage events).
std::string JoinServiceCodes(const std::string& scope);
std::string JoinStorageServiceCodes(const std::string& scope);

// One of the library's own analytics events. The constructor takes what every
// event carries from the moment it is made (time, ids, session, language,
// machine, application, library, environment); ToJson writes the event, with
// the user and device of the moment it is written. Every value is a JSON
// string, an empty text "EMPTY".
//
// Events are shared: a send function makes one and hands it to the ingest
// manager, whose sender thread is the only one that writes it (writing sets
// the device id).
class KvlIngestEvent {
 public:
  virtual ~KvlIngestEvent() = 0;
  KvlIngestEvent(const KvlIngestEvent&) = delete;
  KvlIngestEvent& operator=(const KvlIngestEvent&) = delete;

  // Fills `value` (null on entry): the top-level members and "data".
  void ToJson(Json::Value& value);

  // Local time "YYYY-MM-DDTHH:MM:SS.mmm+hhmm", formatted in the C locale.
  static std::string CreateTimeStamp();
  // "dev", "stage", "qa", "ppd", "prod"; "unspecified" (and an error line)
  // for any other environment.
  std::string GetEnvironmentStr() const;
  static std::string GetPlatformStr() { return "Mac-x86:64"; }

  bool IsPrincipalReadEvent() const { return subType_ == KvlIngestSubType::GetPrincipal; }
  bool IsProxyReadEvent() const {
    return subType_ == KvlIngestSubType::GetProxyUsername ||
           subType_ == KvlIngestSubType::GetProxyPwd;
  }
  KvlIngestSubType GetSubType() const { return subType_; }

 protected:
  KvlIngestEvent(KvlIngestSubType subType, KvlIngestWorkflow workflow, KvlIngestKind kind);

  void AddCommonFields(Json::Value& value);
  virtual void AddEventData(Json::Value& data) = 0;

  // The configuration's client id and scope at the event's creation.
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetScope() const { return scope_; }

 private:
  std::string timeStamp_;
  std::string eventId_;
  std::string sessionId_;
  KvlIngestWorkflow workflow_;
  std::string startTime_;
  std::string endTime_;
  std::string category_;
  KvlIngestKind kind_;
  KvlIngestSubType subType_;
  std::string language_;
  std::string deviceId_;
  std::string machineName_;
  std::string appId_;
  std::string appVersion_;
  std::string osVersion_;
  std::string libraryName_;
  std::string libraryVersion_;
  std::string scope_;
  std::string clientId_;
  KvlEnvironment environment_;
};

// A web-service call that did not answer 200 or 204.
class KvlIngestNetworkEvent final : public KvlIngestEvent {
 public:
  KvlIngestNetworkEvent(KvlIngestSubType subType, std::string clientId, std::string scope,
                        KvlStatusCode errorCode, int32_t httpStatus, int32_t osErrorCode,
                        std::string apiName, std::string contextId);
  ~KvlIngestNetworkEvent() override = default;

  // Build and queue one event while the ingest manager runs; nothing
  // otherwise. SendWithAppConfig takes client id and scope from the library's
  // configuration (empty without one).
  static void Send(KvlIngestSubType subType, const std::string& clientId, const std::string& scope,
                   KvlStatusCode errorCode, int32_t httpStatus, int32_t osErrorCode,
                   const std::string& apiName, const std::string& contextId);
  static void SendWithAppConfig(KvlIngestSubType subType, KvlStatusCode errorCode,
                                int32_t httpStatus, int32_t osErrorCode, const std::string& apiName,
                                const std::string& contextId);

 private:
  void AddEventData(Json::Value& data) override;

  std::string contextId_;
  std::string clientId_;
  std::string scope_;
  int32_t httpStatus_;  // kept, not written
  int32_t osErrorCode_;
  std::string apiName_;
  KvlStatusCode errorCode_;
};

// A workflow handed to the application.
class KvlIngestWorkflowEvent final : public KvlIngestEvent {
 public:
  KvlIngestWorkflowEvent(KvlIngestSubType subType, std::string clientId, std::string scope,
                         std::string workflowId, std::string workflowInstanceId,
                         std::string workflowType, std::string entryUrl, std::string interceptUrl,
                         std::string windowSizes, int32_t errorCode);
  ~KvlIngestWorkflowEvent() override = default;

  // Nothing for an empty workflow text or one that does not read. The error
  // code is the profile result's status (0 without a profile result).
  static void Send(KvlIngestSubType subType, const std::string& workflowJson,
                   const APIStatusResult<GetKvlProfileResult>& result);

 private:
  void AddEventData(Json::Value& data) override;

  int32_t errorCode_;
  std::string clientId_;
  std::string scope_;
  std::string workflowId_;
  std::string workflowInstanceId_;  // kept, not written
  std::string workflowType_;
  std::string entryUrl_;
  std::string interceptUrl_;
  std::string windowSizes_;
};

// A profile result handed to the application.
class KvlIngestProfileEvent final : public KvlIngestEvent {
 public:
  KvlIngestProfileEvent(KvlIngestSubType subType, std::string clientId, std::string scope,
                        int32_t apiStatusCode, int32_t profileStatusCode,
                        KvlIngestResponseType responseType);
  ~KvlIngestProfileEvent() override = default;

  // The API status is the result's own; the profile status that of its
  // profile result (0 without one).
  static void Send(KvlIngestSubType subType, const APIStatusResult<GetKvlProfileResult>& result,
                   KvlIngestResponseType responseType);

 private:
  void AddEventData(Json::Value& data) override;

  int32_t apiStatusCode_;
  int32_t profileStatusCode_;
  std::string clientId_;
  std::string scope_;
  KvlIngestResponseType responseType_;
};

// A failed keychain call (the keychain storage reports every status other
// than 0, as signed decimal text). The duplicate-item and item-not-found
// statuses are never queued.
class KvlIngestStorageEvent final : public KvlIngestEvent {
 public:
  KvlIngestStorageEvent(KvlIngestSubType subType, KvlStatusCode errorCode, std::string osStatus);
  ~KvlIngestStorageEvent() override = default;

  // The keychain operation the storage reports (KvlIngestStorageOp).
  enum KvlIngestStorageOp : int32_t {
    kCreate = 1,
    kRead = 2,
    kWrite = 3,
    kDelete = 4,
    kQuery = 5,
    kUnlock = 6,
  };

  // Opening (5) or unlocking (6) the keychain, creating an access object (1).
  static void SendForScope(int32_t operation, const std::string& osStatus);
  // An access-list call with the caller's sub-type.
  static void Send(int32_t operation, const std::string& osStatus, KvlIngestSubType subType);
  // A call on one item, named by its account.
  static void SendForItem(const std::string& itemName, int32_t operation,
                          const std::string& osStatus);
  // Queues the event while the ingest manager runs and the status is not
  // ignored.
  static void Report(KvlIngestSubType subType, KvlStatusCode errorCode,
                     const std::string& osStatus);
  static bool IsReportable(KvlIngestSubType subType, const std::string& osStatus);

  // The value an event of the sub-type carries ("event.value").
  static KvlIngestValue GetStorageEventValue(KvlIngestSubType subType);

 private:
  void AddEventData(Json::Value& data) override;

  KvlStatusCode errorCode_;
  std::string osStatus_;
};

}  // namespace talvo::kvl::internal
