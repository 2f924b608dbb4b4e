#pragma once

#include <string>

#include "testbed/server/test_server.h"

// The maker's feature-flag service and content service (onboarding carousel,
// questionnaire and answers) as routes of a test server. Every request is
// recorded by the server, headers and bodies included.
namespace testbed {

constexpr const char* kFeatureServicePath = "/talvo-zhq-external/core/v3/features";
// The content service's routes; the product code and the query follow.
constexpr const char* kOnboardingPath =
    "/wexl/v3/users/me/surfaces/vddi/contents/onboarding/context/";
constexpr const char* kQuestionnairePath =
    "/wexl/v3/users/me/surfaces/vddi/contents/questionnaire/context/";
// "/int/v1/users/me/surfaces/vddi/context/<code>/answers".
std::string AnswersPath(const std::string& productCode);

// What one route answers: `body` with `status` (an empty body as it is), and
// the faults (a dropped connection: drop_after 0; a request held until the
// test releases it: hold).
struct ContentReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  Faults faults{};
};

// GET `path` (any query).
void AddFeatureServiceRoute(TestServer& server, ContentReply reply,
                            const std::string& path = kFeatureServicePath);
// A feature-service reply holding the entries (FeatureEntry texts).
std::string FeatureResponse(const std::string& entries);
// One entry; `data` goes into its data element as text (CDATA), none when
// `data` is empty.
std::string FeatureEntry(const std::string& id, const std::string& state, const std::string& data);

// GET kOnboardingPath + any product code, GET kQuestionnairePath + any code,
// POST AnswersPath(any code).
struct ContentServiceConfig {
  ContentReply onboarding{.body = "{\"cards\":[]}"};
  ContentReply questionnaire{.body = "{\"questions\":[]}"};
  ContentReply answers{.body = "{}"};
};
void AddContentServiceRoutes(TestServer& server, const ContentServiceConfig& config = {});

}  // namespace testbed
