#pragma once

#include <string>

#include "testbed/server/test_server.h"

namespace testbed {

// The maker's two event services as routes of a test server. Every request is recorded by the
// server (RequestsTo(path), the record file); the routes answer as the services do.

constexpr const char* kHostedEventPath = "/hsmessaging/rest";
constexpr const char* kIngestPath = "/ingest/";

// What the hosted-event service acknowledges.
enum class Acknowledgement {
  kEcho,       // <EventListAck><EventAck eventGuid="the posted eventGuid"/></EventListAck>
  kDifferent,  // another GUID
  kUpperCase,  // the posted eventGuid in upper case
  kMissing,    // an acknowledgement without an EventAck
};

struct EventServiceBehaviour {
  int status = 200;
  Acknowledgement acknowledgement = Acknowledgement::kEcho;  // hosted events, 2xx only
  Faults faults{};                                           // a stall: faults.delay_headers
};

// POST `path`: the acknowledgement of the first eventGuid element of the posted eventList.
// Adding again replaces the behaviour.
void AddHostedEventRoute(TestServer& server, EventServiceBehaviour behaviour = {},
                         const std::string& path = kHostedEventPath);

// POST `path` (any query): {"status":"ok"} (or {"status":"error"} with an error status).
void AddIngestRoute(TestServer& server, EventServiceBehaviour behaviour = {},
                    const std::string& path = kIngestPath);

// The text of the first <eventGuid> element, or "".
std::string PostedEventGuid(const std::string& body);

}  // namespace testbed
