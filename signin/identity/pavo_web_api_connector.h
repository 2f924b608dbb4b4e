#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {

// The workflow connector's result: 0 the answer is there (HTTP 200), 2
// unauthorised, 4 the request could not be made or was refused as a client
// error, 5 proxy authentication required, 6 the service could not be reached
// in time, 8 to 11 any other outcome (by operation), 255 an internal failure.
using PavoConnectorStatus = int32_t;

// One request of the workflow connector, ready to go.
struct PavoRequest {
  const char* method = "";
  std::string path{};
  StringPairList headers{};
  KvlIngestSubType operation = KvlIngestSubType::GetErrorWF;
  PavoConnectorStatus otherFailure = 8;
  bool sendEmptyHeaders = false;  // an empty header value goes out as an empty header
};

// A client of the sign-in workflow service.
class IPavoWebAPIConnector {
 public:
  virtual ~IPavoWebAPIConnector() = default;
  virtual const std::string* GetSettings() const = 0;
  virtual PavoConnectorStatus PostErrorNotification(const std::string& accessToken,
                                                    const std::string& body,
                                                    std::string& answer) = 0;
  virtual PavoConnectorStatus PostManageAccount(const std::string& accessToken,
                                                const std::string& body, std::string& answer) = 0;
  virtual PavoConnectorStatus PostAlternateUser(const std::string& clientId,
                                                const std::string& body, std::string& answer) = 0;
  virtual PavoConnectorStatus PostAdhocWorkflow(const std::string& accessToken,
                                                const std::string& body, std::string& answer) = 0;
};

// Sends one JSON body to one of the workflow service's four endpoints and
// hands the answer back unread. One POST, no retry, on the caller's thread;
// an answer other than 200 and 204 is reported as a network event. It logs
// only the answer's request id, never a body or another header, and never
// throws (255).
class PavoWebAPIConnector : public IPavoWebAPIConnector {
 public:
  // `settings` is the service's base URL; null without a configuration.
  explicit PavoWebAPIConnector(std::unique_ptr<std::string> settings)
      : settings_(std::move(settings)) {}

  const std::string* GetSettings() const override { return settings_.get(); }
  // Authorised headers with a token, else the common ones.
  PavoConnectorStatus PostErrorNotification(const std::string& accessToken, const std::string& body,
                                            std::string& answer) override;
  PavoConnectorStatus PostManageAccount(const std::string& accessToken, const std::string& body,
                                        std::string& answer) override;
  // The common headers with the caller's client id; never an Authorization.
  PavoConnectorStatus PostAlternateUser(const std::string& clientId, const std::string& body,
                                        std::string& answer) override;
  // As the error notification, then "x-user-token" with the token (also when
  // it is empty: the service expects the header, so it goes out with no value).
  PavoConnectorStatus PostAdhocWorkflow(const std::string& accessToken, const std::string& body,
                                        std::string& answer) override;

  // What the operations send (the header list in its order).
  PavoRequest BuildErrorNotificationRequest(const std::string& accessToken) const;
  PavoRequest BuildManageAccountRequest(const std::string& accessToken) const;
  PavoRequest BuildAlternateUserRequest(const std::string& clientId) const;
  PavoRequest BuildAdhocWorkflowRequest(const std::string& accessToken) const;

  // The result of a request status and, for status 0, the HTTP code.
  static PavoConnectorStatus MapOutcome(int32_t requestStatus, int32_t httpCode,
                                        PavoConnectorStatus otherFailure);

 private:
  PavoConnectorStatus Post(const PavoRequest& request, const std::string& body,
                           std::string& answer);

  std::unique_ptr<std::string> settings_;
};

}  // namespace talvo::kvl::internal
