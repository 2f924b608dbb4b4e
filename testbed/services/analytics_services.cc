/*
 * Answers posted analytics events on two routes of a test server. The hosted-event route reads the
 * GUID from each posted body and builds its acknowledgement from it, while the ingest route's
 * reply is fixed when it is registered. Both take status and faults from the same behaviour
 * struct.
 */
#include "testbed/services/analytics_services.h"

#include <algorithm>
#include <cctype>

namespace testbed {

// A missing opening or closing tag gives an empty string. In "<eventGuid>ab</eventGuid>" start is
// 0, the tag is 11 long and end is 13, so two characters are taken from position 11.
std::string PostedEventGuid(const std::string& body) {
  const std::string open = "<eventGuid>";
  const size_t start = body.find(open);
  if (start == std::string::npos)
    return {};
  const size_t end = body.find("</eventGuid>", start);
  if (end == std::string::npos)
    return {};
  return body.substr(start + open.size(), end - start - open.size());
}

void AddHostedEventRoute(TestServer& server, EventServiceBehaviour behaviour,
                         const std::string& path) {
  server.AddHandler("POST", path, [behaviour](const RecordedRequest& request) {
    Reply reply{.status = behaviour.status, .content_type = "text/xml", .faults = behaviour.faults};
    // An error status wins over the acknowledgement setting, which is not looked at then.
    if (behaviour.status < 200 || behaviour.status > 299) {
      reply.body = Body::Text("<error>rejected</error>");
      return reply;
    }
    std::string guid = PostedEventGuid(request.body);
    switch (behaviour.acknowledgement) {
      case Acknowledgement::kEcho:
        break;
      case Acknowledgement::kDifferent:
        guid = "00000000-0000-0000-0000-000000000000";
        break;
      case Acknowledgement::kUpperCase:
        // The lambda takes unsigned char because std::toupper is undefined for negative values,
        // which a plain char may hold.
        std::transform(guid.begin(), guid.end(), guid.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        break;
      case Acknowledgement::kMissing:
        reply.body = Body::Text("<EventListAck/>");
        return reply;
    }
    // A body without a GUID still gets an EventAck under kEcho, with an empty eventGuid.
    reply.body = Body::Text("<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>");
    return reply;
  });
}

void AddIngestRoute(TestServer& server, EventServiceBehaviour behaviour, const std::string& path) {
  const bool ok = behaviour.status >= 200 && behaviour.status <= 299;
  server.AddRoute("POST", path,
                  Reply{.status = behaviour.status,
                        .body = Body::Text(ok ? "{\"status\":\"ok\"}" : "{\"status\":\"error\"}"),
                        .content_type = "application/json",
                        .faults = behaviour.faults});
}

}  // namespace testbed
