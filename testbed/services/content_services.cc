/*
 * Registers canned replies for a feature service and a content service on a test server. Callers
 * describe each answer as a ContentReply, which is converted once to the server's Reply at
 * registration. The feature helpers build the XML that such a reply can carry as its body.
 */
#include "testbed/services/content_services.h"

namespace testbed {
namespace {

Reply ToReply(const ContentReply& reply) {
  return Reply{.status = reply.status,
               .body = Body::Text(reply.body),
               .content_type = reply.content_type,
               .faults = reply.faults};
}

}  // namespace

std::string AnswersPath(const std::string& productCode) {
  return "/int/v1/users/me/surfaces/vddi/context/" + productCode + "/answers";
}

void AddFeatureServiceRoute(TestServer& server, ContentReply reply, const std::string& path) {
  // ContentReply defaults to JSON, so that value is taken as "not set" and turned into XML. Any
  // other type passed in is kept.
  if (reply.content_type == "application/json")
    reply.content_type = "application/xml";
  server.AddRoute("GET", path, ToReply(reply));
}

std::string FeatureResponse(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><feature-response>" + entries +
         "</feature-response>";
}

std::string FeatureEntry(const std::string& id, const std::string& state, const std::string& data) {
  // CDATA lets `data` hold markup without escaping. `id` and `state` are inserted unchanged, so
  // they must already be fit for a quoted attribute.
  return "<feature-entry id=\"" + id + "\" state=\"" + state + "\">" +
         (data.empty() ? std::string() : "<data><![CDATA[" + data + "]]></data>") +
         "</feature-entry>";
}

void AddContentServiceRoutes(TestServer& server, const ContentServiceConfig& config) {
  server.AddRoute("GET", std::string(kOnboardingPath) + "*", ToReply(config.onboarding));
  server.AddRoute("GET", std::string(kQuestionnairePath) + "*", ToReply(config.questionnaire));
  // Any product code: the route matches the prefix, and the handler the rest.
  server.AddHandler(
      "POST", "/int/v1/users/me/surfaces/vddi/context/*",
      [reply = ToReply(config.answers)](const RecordedRequest& request) {
        const std::string suffix = "/answers";
        // The length test comes first because the subtraction in the comparison would wrap round
        // for a path shorter than the suffix. A path with another ending gets a plain 404, without
        // the configured body or faults.
        if (request.path.size() < suffix.size() ||
            request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
          return Reply{.status = 404};
        }
        return reply;
      });
}

}  // namespace testbed
