#pragma once

#include <string>
#include <vector>

#include "testbed/server/test_server.h"
#include "testbed/services/analytics_services.h"
#include "testbed/services/catalogue_service.h"
#include "testbed/services/content_services.h"
#include "testbed/services/identity_service.h"
#include "testbed/services/package_services.h"
#include "testbed/services/scripted_service.h"
#include "testbed/services/signin_workflow_service.h"

namespace testbed {

// A server described in a JSON file, for maker-services and for tests that prefer data to code.
//
// {
//   "tls": false, "expired_certificate": false,
//   "record": "requests.jsonl",            // JSON lines, one per request
//   "routes": [
//     {"path": "/pkg.zip", "body": {"generated": {"seed": 7, "size": 1048576}}},
//     {"path": "/busy", "method": "GET", "status": 503, "headers": {"Retry-After": "5"}},
//     {"path": "/notes.txt", "body": "text", "content_type": "text/plain", "gzip": true},
//     {"path": "/copy", "body": {"file": "payload.bin"}, "ranges": "whole"},
//     {"path": "/old", "redirect": "/new", "status": 301},
//     {"path": "/cookies", "cookie_echo": true},
//     {"path": "/hsmessaging/rest", "service": "hosted_events", "acknowledgement": "echo"},
//     {"path": "/ingest/", "service": "ingest", "status": 503, "faults": {"delay_headers_ms": 1}},
//     {"path": "/slow", "body": "x", "faults": {"rate_limit": 1000, "drop_after": 10,
//        "delay_headers_ms": 0, "stall_after": 5, "stall_ms": 100, "trickle_bytes": 1,
//        "trickle_interval_ms": 10, "endless": false,
//        "corrupt": {"first": 0, "last": 3, "once": true}}}
//   ]
// }
//
// Relative file names ("record", "file") are taken from the scenario file's folder. "headers"
// is an object, or a list of [name, value] pairs when a name repeats. "ranges" is "honour",
// "whole", "refuse" or "wrong_length". A "service" route ("hosted_events" or "ingest") answers
// POSTs as that service does, with its "status", "faults" and, for hosted events, its
// "acknowledgement" ("echo", "different", "upper_case", "missing"). Unknown keys and wrong
// types are errors.
//
// The sign-in services are routes too; each adds the paths its service answers (see their
// headers), so only the single-path ones take a "path":
//   {"service": "identity",                    // at most one; the next two need it
//    "clients": [{"id": "c", "secret": "s"}],  // absent: the testbed's clients
//    "users": [{"userId": "u@TalvoID", "email": "...", "authId": "...", "first_name": "...",
//               "last_name": "...", "countryCode": "...", "displayName": "...",
//               "account_type": "...", "organisations": ["a"],
//               "serviceAccounts": [{"serviceLevel": "...", "serviceCode": "..."}]}],
//    "automatic_user": "u@TalvoID", "authorize_error": "access_denied",
//    "expires_in_ms": 3600000 (or null: none sent), "profile_cache_control": "max-age=60"},
//   {"service": "signin_workflow", "documents": {"/workflow/adhoc/v1": {...} or "text"}},
//   {"service": "delegation"},
//   {"service": "log_upload", "path": "/kvl/logs/v1", "status": 201},
//   {"service": "signin_redirect", "path": "/"}
// Each takes "answers": {"<path>": [{"status": 429, "body": {...} or "text", "content_type":
// "...", "headers": {"Retry-After": "120"}, "faults": {...}, "times": 1, "grant_type": "device"}]},
// the scripted departures of testbed::ScriptedAnswer (without "status": the usual answer with
// those headers and faults).
//
// The package service and the download network (testbed/services/package_services.h):
//   {"service": "package_service", "path": "/core/v1/applications",
//    "applications": "<applications>..." or {"file": "applications.xml"},  // absent: the default
//    "lct_application": "<application>...", "lct": "when_asked" | "always" | "never",
//    "status": 503, "empty_body": true, "faults": {"drop_after": 0}},
//   {"service": "download_network", "work_folder": "built",
//    "packages": [{"name": "RUVID", "source": "ruvid" or "fake_qfx", "path": "/TalvoESD/RUVID",
//                  "absolute_asset": false, "manifest_status": 404}],
//    "health_status": 404, "health_faults": {...}}
// The product catalogue (testbed/services/catalogue_service.h), its reply by the query's sapCode
// ("" for a request without one or with another); a product version's compatibility script,
// written as plain text, goes into that version's product element of every reply:
//   {"service": "catalogue", "path": "/core/v5/products/all",
//    "replies": {"VDQC": "<channels>..." or {"file": "catalogue.xml"}, "": ...},
//    "scripts": {"24.2": "function checkCompatibility(...) {...}" or {"file": "check.js"}},
//    "status": 503, "empty_body": true, "faults": {"delay_headers_ms": 5000}}
// The feature-flag service (testbed/services/content_services.h), one reply for every GET:
//   {"service": "feature_service", "path": "/talvo-zhq-external/core/v3/features",
//    "body": "<feature-response>..." or {"file": "features.xml"}, "status": 503,
//    "content_type": "text/html", "faults": {"drop_after": 0}}
// The content service's onboarding (GET), questionnaire (GET) and answers (POST) routes, each
// reply as the feature service's (without "path"; absent: a small JSON object with 200):
//   {"service": "content_service", "onboarding": {"status": 404, "body": "gone"},
//    "questionnaire": {"body": {"file": "questions.json"}}, "answers": {"status": 500}}
// In the package service's documents "{server}" stands for the server's own address. A package
// whose source is "fake_qfx" holds the package-install library's stand-in, signed by the
// maker's identity.
struct ScenarioRoute {
  std::string method;  // empty: GET and HEAD
  std::string path;
  Reply reply;
  bool cookie_echo = false;
  // empty, "hosted_events", "ingest", "identity", "signin_workflow", "delegation", "log_upload",
  // "signin_redirect", "package_service", "download_network", "catalogue", "feature_service"
  // or "content_service"
  std::string service;
  Acknowledgement acknowledgement = Acknowledgement::kEcho;
  IdentityConfig identity{};
  SignInWorkflowConfig workflow{};
  std::vector<std::pair<std::string, ScriptedAnswer>> answers{};  // by path, in order
  PackageServiceConfig package_service{};
  DownloadNetworkConfig download_network{};
  CatalogueConfig catalogue{};
  // The feature service's reply is `content.onboarding`.
  ContentServiceConfig content{};
};

struct Scenario {
  TestServerOptions options;
  std::vector<ScenarioRoute> routes;
};

// Both throw std::runtime_error naming what is wrong.
Scenario ParseScenario(const std::string& json, const std::string& base_folder);
Scenario LoadScenario(const std::string& path);

void AddScenarioRoutes(const Scenario& scenario, TestServer& server);

}  // namespace testbed
