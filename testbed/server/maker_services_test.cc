/*
 * Exercises the server from both ends: the MakerServices tests write a scenario to a temporary
 * folder, run the program as a child process and talk to it with Fetch, while the Scenario tests
 * call ParseScenario directly in the test process. A process test checks the port first, then
 * sends its requests, and where it looks at the request log it first calls Terminate. The log is
 * thus complete when it is read, and its line count can be compared exactly with the requests
 * sent.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "testbed/server/curl_fetch.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/server/scenario.h"
#include "testbed/server/test_certificates.h"
#include "testbed/services/content_services.h"
#include "testbed/services/delegation_service.h"
#include "testbed/services/form.h"
#include "testbed/services/log_upload_service.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/test_support.h"

namespace testbed {
namespace {

TEST(MakerServices, ServesTheScenarioRecordsRequestsAndStopsOnSigterm) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "payload.bin", "file body");
  // The file names in the scenario are relative; payload.bin and requests.jsonl are found in the
  // temporary folder because they are resolved against the folder of the scenario file.
  testsupport::WriteFile(dir / "scenario.json", R"({
    "record": "requests.jsonl",
    "routes": [
      {"path": "/pkg", "body": {"generated": {"seed": 3, "size": 5000}}, "ranges": "whole"},
      {"path": "/copy", "body": {"file": "payload.bin"}},
      {"path": "/busy", "status": 503, "headers": [["Retry-After", "5"]]},
      {"path": "/old", "redirect": "/copy"}
    ]})");
  // Declared after dir, so it is destroyed first: should an assertion leave the test early, the
  // child is stopped before dir goes away.
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  // The constructor does not throw when the server refuses to start; the port is then 0 and the
  // reason stands in the child's error output, so that is printed with the failure.
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(services.port());

  // The range asks for 10 bytes, but the route's "whole" mode ignores it: the answer is 200 with
  // all 5000 bytes rather than 206 with a part. The expected body is computed here from the same
  // seed.
  FetchResult pkg = Fetch(base + "/pkg", {.range = "0-9"});
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, GeneratedBytes(3, 0, 5000));
  EXPECT_EQ(Fetch(base + "/copy").body, "file body");
  FetchResult busy = Fetch(base + "/busy");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "5");
  EXPECT_EQ(Fetch(base + "/old", {.follow_redirects = true}).body, "file body");

  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
  // Five lines for four Fetch calls: /pkg, /copy, /busy, /old and the second /copy that following
  // the redirect causes.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 5);
  EXPECT_NE(record.find("\"path\":\"/busy\""), std::string::npos) << record;
}

TEST(MakerServices, EventServicesAcknowledgeAndRecordBodies) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "scenario.json", R"({
    "record": "requests.jsonl",
    "routes": [
      {"path": "/hsmessaging/rest", "service": "hosted_events"},
      {"path": "/other/rest", "service": "hosted_events", "acknowledgement": "upper_case"},
      {"path": "/missing/rest", "service": "hosted_events", "acknowledgement": "missing"},
      {"path": "/ingest/", "service": "ingest"},
      {"path": "/broken/", "service": "ingest", "status": 503}
    ]})");
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(services.port());
  // The service has to find the GUID inside this nested XML, since the expected acknowledgement
  // carries it as an attribute.
  const std::string event =
      "<eventList><HostedServicesEvent><eventGuid>ab-cd</eventGuid></HostedServicesEvent>"
      "</eventList>";
  auto post = [&](const std::string& path, const std::string& body) {
    return Fetch(base + path, {.method = "POST", .body = body});
  };

  // The same event goes to three routes that differ, apart from their path, only in the
  // acknowledgement setting: the GUID comes back as sent, in upper case, or not at all.
  FetchResult echoed = post("/hsmessaging/rest", event);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, R"(<EventListAck><EventAck eventGuid="ab-cd"/></EventListAck>)");
  EXPECT_EQ(post("/other/rest", event).body,
            R"(<EventListAck><EventAck eventGuid="AB-CD"/></EventListAck>)");
  EXPECT_EQ(post("/missing/rest", event).body, "<EventListAck/>");
  EXPECT_EQ(post("/ingest/?api_key=k", R"({"events":[]})").status, 200);
  EXPECT_EQ(post("/broken/", "{}").status, 503);

  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 5);
  EXPECT_NE(record.find("ab-cd</eventGuid>"), std::string::npos) << record;
  // The log keeps a body as a JSON string, so its quotes are stored with backslashes; the raw
  // string here matches those literally.
  EXPECT_NE(record.find(R"(\"events\":[])"), std::string::npos) << record;
}

// Walks the sign-in chain in order, as each step needs what the one before returned: the page
// gives a device token, the token endpoint exchanges it for an access token, and the profile and
// workflow routes take that as the bearer. The remaining services are then called without it.
TEST(MakerServices, ServesTheSignInServicesFromAScenario) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "scenario.json", R"({
    "tls": true, "record": "requests.jsonl",
    "routes": [
      {"service": "identity",
       "users": [{"userId": "u1@TalvoID", "email": "u1@example.com", "organisations": ["o1"]}],
       "automatic_user": "u1@TalvoID", "expires_in_ms": null,
       "profile_cache_control": "max-age=0",
       "answers": {"/qis/token/v1": [{"status": 429, "headers": {"Retry-After": "7"},
                                      "body": {"error": "busy"}, "grant_type": "device"}]}},
      {"service": "signin_workflow", "documents": {"/workflow/adhoc/v1": {"id": "from_file"}}},
      {"service": "delegation"},
      {"service": "log_upload", "status": 201},
      {"service": "signin_redirect"}
    ]})");
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  const std::string base = "https://127.0.0.1:" + std::to_string(services.port());
  // Takes the headers by value so that it can add the content type. The testbed's own CA file is
  // named because an empty ca_file would mean the system's trust store.
  auto post = [&](const std::string& path, const std::string& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Fetch(base + path,
                 {.method = "POST", .headers = headers, .body = body, .ca_file = CaFile()});
  };

  const std::string token =
      DriveSignInPage(base + kQisAuthorizePath + "?client_id=" + kInstallerTestClient.id +
                      "&response_type=device&device_id=d1&redirect_uri=" + FormEncode(base + "/"))
          .device_token;
  EXPECT_EQ(DecodeDeviceTokenClaims(token)->user_id, "u1@TalvoID");
  const std::string grant = "grant_type=device&device_id=d1&device_token=" + token +
                            "&client_id=" + kInstallerTestClient.id +
                            "&client_secret=" + kInstallerTestClient.secret;
  // The same grant is sent twice. The scripted answer, which carries no times value, is spent on
  // the first request; the second reaches the normal token handling and succeeds, which also shows
  // that the refused try did not use up the device token.
  FetchResult busy = post(kQisTokenPath, grant);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header("Retry-After"), "7");
  EXPECT_EQ(busy.body, R"({"error":"busy"})");
  FetchResult granted = post(kQisTokenPath, grant);
  ASSERT_EQ(granted.status, 200) << granted.body;
  // expires_in_ms is null in the scenario, which leaves the field out of the token reply instead
  // of sending a null or a zero.
  EXPECT_EQ(granted.body.find("expires_in"), std::string::npos) << granted.body;
  // The search text is 16 characters long, so adding 16 moves from its start to the first
  // character of the token, which runs up to the next quote.
  const size_t at = granted.body.find(R"("access_token":")") + 16;
  const std::string access = granted.body.substr(at, granted.body.find('"', at) - at);
  EXPECT_EQ(post(kQisProfilePath, "bearer_token=" + access).header("Cache-Control"), "max-age=0");
  // The reply is the document that the scenario reads in for this path, not one the workflow
  // service makes up.
  EXPECT_EQ(post(kWorkflowAdhocPath, "{}", {{"Authorization", "Bearer " + access}}).body,
            R"({"id":"from_file"})");
  EXPECT_EQ(
      Fetch(base + kDelegationUrlsPath + "?client_id=" + kWebTestClient.id + "&redirect_uri=x",
            {.ca_file = CaFile()})
          .status,
      200);
  EXPECT_EQ(post(kLogUploadPath, "log").status, 201);
  EXPECT_EQ(Fetch(base + "/", {.ca_file = CaFile()}).status, 200);

  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
  // Seven requests are visible above: two for the token, then profile, workflow, delegation, log
  // upload and the root path. The sign-in page adds one, which makes eight.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 8);
  EXPECT_NE(record.find("\"path\":\"/qis/token/v1\""), std::string::npos) << record;
}

// The package service and the download network, on each scheme: the
// applications.xml with the server's own address, the log collector's node
// only when asked for, scripted failures, the bootstrapper's package and the
// health check.
TEST(MakerServices, ServesThePackageServiceAndTheDownloadNetwork) {
  // Both schemes are run because the addresses written into the replies must follow the scheme; a
  // fixed scheme in a reply would fail one of the two rounds.
  for (bool tls : {false, true}) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "scenario.json", std::string(R"({
      "tls": )") + (tls ? "true" : "false") + R"(, "record": "requests.jsonl",
      "routes": [
        {"service": "package_service"},
        {"service": "package_service", "path": "/busy/applications", "status": 503},
        {"service": "package_service", "path": "/empty/applications", "empty_body": true},
        {"service": "package_service", "path": "/always/applications", "lct": "always"},
        {"service": "package_service", "path": "/named/applications", "cdn_host": "localhost"},
        {"service": "download_network", "work_folder": "built",
         "packages": [{"name": "RUVID", "source": "fake_qfx"}]}
      ]})");
    MakerServices services(dir / "scenario.json", dir / "stderr.txt");
    ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
    const std::string base =
        (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(services.port());
    // The CA file matters only in the https round; over plain http libcurl has no certificate to
    // check, so one set of options serves both.
    const FetchOptions options{.ca_file = CaFile()};

    const FetchResult plain =
        Fetch(base + "/core/v1/applications?name=Vandry&name=RUVID&platform=osx10", options);
    EXPECT_EQ(plain.status, 200);
    // The port is only known at run time, so the reply must carry the live address; a check below
    // makes sure that no {server} placeholder is left unfilled.
    EXPECT_NE(plain.body.find("<secure>" + base + "</secure>"), std::string::npos) << plain.body;
    EXPECT_NE(plain.body.find("<name>RUVID</name>"), std::string::npos);
    EXPECT_EQ(plain.body.find("DUZIV"), std::string::npos);
    EXPECT_EQ(plain.body.find("{server}"), std::string::npos);
    // The only change from the first request is name=DUZIV. By default that node is listed when
    // asked for, while the /always route lists it even with no query at all.
    const FetchResult lct = Fetch(
        base + "/core/v1/applications?name=Vandry&name=RUVID&name=DUZIV&platform=osx10", options);
    EXPECT_NE(lct.body.find("<name>DUZIV</name>"), std::string::npos) << lct.body;
    EXPECT_NE(Fetch(base + "/always/applications", options).body.find("<name>DUZIV</name>"),
              std::string::npos);
    // cdn_host replaces only the host in the advertised address; scheme and port stay those of the
    // running server.
    const std::string named =
        (tls ? "https" : "http") + std::string("://localhost:") + std::to_string(services.port());
    EXPECT_NE(Fetch(base + "/named/applications", options).body.find("<secure>" + named + "</"),
              std::string::npos);
    EXPECT_EQ(Fetch(base + "/busy/applications", options).status, 503);
    const FetchResult empty = Fetch(base + "/empty/applications", options);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    const FetchResult manifest = Fetch(base + "/TalvoESD/RUVID/manifest.xml", options);
    EXPECT_NE(manifest.body.find("<validation_data>" + base +
                                 "/TalvoESD/RUVID/validation.xml</validation_data>"),
              std::string::npos)
        << manifest.body;
    EXPECT_NE(manifest.body.find("<asset_path>/RUVID.zip</asset_path>"), std::string::npos);
    EXPECT_NE(manifest.body.find("<name>extract</name>"), std::string::npos);
    const FetchResult zip = Fetch(base + "/TalvoESD/RUVID/RUVID.zip", options);
    // The package is built into work_folder, which is relative to the scenario's folder. Comparing
    // the served bytes with the file on disk avoids spelling out the contents, and an entry name
    // can be searched for directly because a zip archive stores its names uncompressed.
    EXPECT_EQ(zip.body, testsupport::ReadFile(dir / "built/RUVID.zip"));
    EXPECT_NE(zip.body.find("TalvoQFX.dylib.p7s"), std::string::npos);
    EXPECT_EQ(Fetch(base + "/TalvoESD/RUVID/validation.xml", options).body,
              testsupport::ReadFile(dir / "built/RUVID.validation.xml"));

    const FetchResult health = Fetch(base + "/TalvoESD/VDD/healthcheck",
                                     {.method = "HEAD",
                                      .headers = {{"User-Agent", "VandryInstaller/2.6/Mac-10.15"}},
                                      .ca_file = CaFile()});
    EXPECT_EQ(health.status, 200);
    // Only HEAD is answered.
    EXPECT_EQ(Fetch(base + "/TalvoESD/VDD/healthcheck", options).status, 404);

    EXPECT_EQ(services.Terminate(), 0);
    // The log keeps the query string in its original order and the request's User-Agent, which
    // lets a test check what a client really sent.
    const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
    EXPECT_NE(record.find("name=Vandry&name=RUVID&name=DUZIV&platform=osx10"), std::string::npos)
        << record;
    EXPECT_NE(record.find("VandryInstaller/2.6/Mac-10.15"), std::string::npos) << record;
  }
}

TEST(MakerServices, ServesTheCatalogueBySapCode) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "vdqc.xml", "<channels><channel>vdqc</channel></channels>");
  // The script holds a less-than sign, ampersands and a greater-than sign, the characters whose
  // escaping is checked in the /scripted reply below.
  testsupport::WriteFile(dir / "check.js",
                         "function checkCompatibility(a, b) { return a<b&&b>a; }");
  testsupport::WriteFile(dir / "scenario.json", R"({
    "record": "requests.jsonl",
    "routes": [
      {"service": "catalogue", "replies": {"VDQC": {"file": "vdqc.xml"},
                                           "": "<channels><channel>any</channel></channels>"}},
      {"service": "catalogue", "path": "/scripted/products",
       "replies": {"": "<products><product id=\"A\" version=\"2.0\"/><product version=\"1.0\"><x/></product></products>"},
       "scripts": {"2.0": {"file": "check.js"}, "1.0": "function f() {}"}},
      {"service": "catalogue", "path": "/slow/products", "replies": {"": "<channels/>"},
       "faults": {"delay_headers_ms": 10}},
      {"service": "catalogue", "path": "/empty/products", "empty_body": true}
    ]})");
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(services.port());

  // sapCode sits between two unrelated parameters, so it must be picked out of the query by name
  // rather than by position.
  const FetchResult vdqc = Fetch(base + "/core/v5/products/all?channel=vdm&sapCode=VDQC&x=1",
                                 {.headers = {{"x-talvo-app-id", "VandryInstaller"}}});
  EXPECT_EQ(vdqc.status, 200);
  EXPECT_EQ(vdqc.body, "<channels><channel>vdqc</channel></channels>");
  // A sapCode with no reply of its own, and a request with none at all, both get the fallback
  // reply.
  EXPECT_EQ(Fetch(base + "/core/v5/products/all?sapCode=OTHER").body,
            "<channels><channel>any</channel></channels>");
  EXPECT_EQ(Fetch(base + "/core/v5/products/all").body,
            "<channels><channel>any</channel></channels>");
  EXPECT_EQ(Fetch(base + "/slow/products").body, "<channels/>");
  // Scripts go into their version's product, escaped for XML.
  const std::string entry = "<custom-data><custom-entry key=\"compatibilityCheckScript\"><value>";
  // Two shapes of product are covered. The version 2.0 element is self-closing, so it has to be
  // opened to take the entry; the version 1.0 element already has a child, and the entry goes in
  // front of it.
  EXPECT_EQ(Fetch(base + "/scripted/products").body,
            "<products><product id=\"A\" version=\"2.0\">" + entry +
                "function checkCompatibility(a, b) { return a&lt;b&amp;&amp;b&gt;a; }"
                "</value></custom-entry></custom-data></product><product version=\"1.0\">" +
                entry +
                "function f() {}</value></custom-entry></custom-data><x/></product></products>");
  const FetchResult empty = Fetch(base + "/empty/products");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
  EXPECT_NE(record.find("channel=vdm&sapCode=VDQC&x=1"), std::string::npos) << record;
  EXPECT_NE(record.find("VandryInstaller"), std::string::npos) << record;
}

// The feature service's reply and the content service's three routes, as a
// scenario sets them; the answers' bodies are recorded.
TEST(MakerServices, ServesTheFeatureAndContentServices) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "features.xml", "<feature-response/>");
  testsupport::WriteFile(dir / "scenario.json", R"({
    "record": "requests.jsonl",
    "routes": [
      {"service": "feature_service", "body": {"file": "features.xml"}},
      {"service": "feature_service", "path": "/down/features", "status": 503,
       "body": "<html/>", "content_type": "text/html"},
      {"service": "content_service", "onboarding": {"status": 404, "body": "gone"},
       "answers": {"status": 500, "body": "no"}}
    ]})");
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  const std::string base = "http://127.0.0.1:" + std::to_string(services.port());

  const FetchResult features = Fetch(base + kFeatureServicePath);
  EXPECT_EQ(features.status, 200);
  EXPECT_EQ(features.body, "<feature-response/>");
  // The route sets no content_type, so this is the feature service's default.
  EXPECT_EQ(features.header("Content-Type"), "application/xml");
  EXPECT_EQ(Fetch(base + "/down/features").status, 503);
  const FetchResult onboarding = Fetch(base + kOnboardingPath + "VDQC?locale=de_DE");
  EXPECT_EQ(onboarding.status, 404);
  EXPECT_EQ(onboarding.body, "gone");
  // The scenario says nothing about the questionnaire, so this route answers 200 with an empty
  // question list while the other two content routes follow the scenario.
  const FetchResult questionnaire = Fetch(base + kQuestionnairePath + "VDQC?locale=de_DE");
  EXPECT_EQ(questionnaire.status, 200);
  EXPECT_EQ(questionnaire.body, "{\"questions\":[]}");
  const FetchResult answers =
      Fetch(base + AnswersPath("VDQC"), {.method = "POST", .body = "{\"a\":\"canary-1\"}"});
  EXPECT_EQ(answers.status, 500);
  // The answers route matches the whole path: a longer one gets 404, not the scripted 500, so the
  // two statuses tell a match from a miss.
  EXPECT_EQ(Fetch(base + AnswersPath("VDQC") + "/more", {.method = "POST"}).status, 404);

  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(dir / "requests.jsonl");
  EXPECT_NE(record.find("canary-1"), std::string::npos) << record;
}

// The request has to be a HEAD: a GET on this path gets 404 even without health_status, so it
// would prove nothing.
TEST(MakerServices, TheHealthCheckAnswersAsScripted) {
  for (bool tls : {false, true}) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "scenario.json",
                           std::string(R"({"tls": )") + (tls ? "true" : "false") + R"(,
      "routes": [{"service": "download_network", "work_folder": "built", "health_status": 404}]})");
    MakerServices services(dir / "scenario.json", dir / "stderr.txt");
    ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
    const std::string base =
        (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(services.port());
    EXPECT_EQ(
        Fetch(base + "/TalvoESD/VDD/healthcheck", {.method = "HEAD", .ca_file = CaFile()}).status,
        404);
  }
}

// The misspelt key makes the program print a message and exit before it prints a port. The
// constructor's read then meets end of file, so port() is 0, and Terminate merely collects the
// exit status 1 of a child that ended on its own.
TEST(MakerServices, BadScenarioFailsWithAMessage) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "scenario.json", R"({"routes": [{"path": "/a", "stauts": 200}]})");
  MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  EXPECT_EQ(services.port(), 0);
  EXPECT_EQ(services.Terminate(), 1);
  EXPECT_NE(testsupport::ReadFile(dir / "stderr.txt").find("unknown key \"stauts\""),
            std::string::npos);
}

TEST(Scenario, RejectsBadInputWithItsPlace) {
  // Each pair holds a scenario and a piece of the message it must cause. Where a message names the
  // place it does so as a path, such as routes[0].users[0].userId for the first user of the first
  // route, so a wrong index or key would fail the case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "not valid JSON"},
      {R"({"routes": {}})", "routes must be a list"},
      {R"({"routes": [{"path": "a"}]})", "routes[0].path must start with /"},
      {R"({"routes": [{"path": "/a", "status": "200"}]})", "routes[0].status must be"},
      {R"({"routes": [{"path": "/a", "ranges": "some"}]})", "routes[0].ranges must be"},
      {R"({"routes": [{"path": "/a", "body": {"text": "x", "file": "y"}}]})", "exactly one"},
      {R"({"routes": [{"path": "/a", "faults": {"corrupt": {"first": 5, "last": 1}}}]})",
       "last is before first"},
      {R"({"tls": 1})", "tls must be true or false"},
      {R"({"routes": [{"path": "/a", "service": "mail"}]})", "routes[0].service must be"},
      {R"({"routes": [{"path": "/a", "acknowledgement": "no"}]})",
       "routes[0].acknowledgement must be"},
      {R"({"routes": [{"service": "signin_workflow"}]})", "need an identity service"},
      {R"({"routes": [{"service": "identity"}, {"service": "identity"}]})",
       "more than one identity service"},
      {R"({"routes": [{"service": "identity", "path": "/qis"}]})", "unknown key \"path\""},
      {R"({"routes": [{"service": "identity", "users": [{"email": "e"}]}]})",
       "routes[0].users[0].userId must be a string"},
      {R"({"routes": [{"service": "identity", "automatic_user": "nobody"}]})",
       "automatic_user names no user"},
      {R"({"routes": [{"service": "identity"}, {"service": "signin_workflow",
           "documents": {"/v1/other": "{}"}}]})",
       "is no route of the workflow service"},
      {R"({"routes": [{"service": "log_upload", "answers": {"x": []}}]})",
       "a path must start with /"},
      {R"({"routes": [{"service": "log_upload", "answers": {"/kvl/logs/v1": [{"state": 1}]}}]})",
       "unknown key \"state\""},
      {R"({"routes": [{"service": "package_service", "lct": "sometimes"}]})",
       "routes[0].lct must be when_asked, always or never"},
      {R"({"routes": [{"service": "package_service", "tls": true}]})", "unknown key \"tls\""},
      {R"({"routes": [{"service": "package_service", "cdn_host": ""}]})",
       "routes[0].cdn_host must name a host"},
      {R"({"routes": [{"service": "download_network"}]})", "routes[0].work_folder must be"},
      {R"({"routes": [{"service": "download_network", "work_folder": "w",
           "packages": [{"name": "RUVID"}]}]})",
       "routes[0].packages[0].source must be a string"},
      {R"({"routes": [{"service": "catalogue", "replies": {"": "<product version=\"1.0\"/>"},
           "scripts": {"1": "f"}}]})",
       "routes[0].scripts.1: no reply holds a product of that version"},
  };
  for (const auto& [json, message] : cases) {
    // Getting past ParseScenario means bad input was accepted. That records a failure without
    // leaving the loop, so the remaining cases still run; an exception that is not a runtime_error
    // is not caught here and ends the test as failed.
    try {
      ParseScenario(json, "/base");
      ADD_FAILURE() << "accepted " << json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Scenario, ReadsTheSignInServices) {
  // Each field of the user has its own value, so one that is read into the wrong member shows in
  // the checks.
  Scenario scenario = ParseScenario(R"({"routes": [
    {"service": "identity", "clients": [{"id": "c", "secret": "s"}],
     "users": [{"userId": "u", "authId": "a", "first_name": "f", "last_name": "l", "email": "e",
                "countryCode": "GB", "displayName": "d", "account_type": "t",
                "organisations": ["o1", "o2"],
                "serviceAccounts": [{"serviceLevel": "L", "serviceCode": "C"}]}],
     "authorize_error": "access_denied", "expires_in_ms": 5,
     "answers": {"/qis/token/v1": [{"status": 503, "body": "down", "content_type": "text/plain",
                                   "headers": [["X-DEBUG-ID", "1"]], "times": 0,
                                   "grant_type": "refresh_token",
                                   "faults": {"delay_headers_ms": 9}}]}},
    {"service": "log_upload", "path": "/logs", "status": 413}]})",
                                    "/base");
  // ASSERT rather than EXPECT stands before an index: it ends the test, whereas EXPECT would go on
  // and read past the end of a list that came out short.
  ASSERT_EQ(scenario.routes.size(), 2u);
  const IdentityConfig& identity = scenario.routes[0].identity;
  ASSERT_EQ(identity.clients.size(), 1u);
  EXPECT_EQ(identity.clients[0].secret, "s");
  ASSERT_EQ(identity.users.size(), 1u);
  const IdentityUser& user = identity.users[0];
  EXPECT_EQ(user.authId, "a");
  EXPECT_EQ(user.first_name, "f");
  EXPECT_EQ(user.last_name, "l");
  EXPECT_EQ(user.email, "e");
  EXPECT_EQ(user.countryCode, "GB");
  EXPECT_EQ(user.displayName, "d");
  EXPECT_EQ(user.account_type, "t");
  EXPECT_EQ(user.organisations, (std::vector<std::string>{"o1", "o2"}));
  ASSERT_EQ(user.serviceAccounts.size(), 1u);
  EXPECT_EQ(user.serviceAccounts[0].serviceCode, "C");
  EXPECT_EQ(identity.authorize_error, "access_denied");
  EXPECT_EQ(identity.expires_in_ms, 5u);
  ASSERT_EQ(scenario.routes[0].answers.size(), 1u);
  const auto& [path, answer] = scenario.routes[0].answers[0];
  EXPECT_EQ(path, "/qis/token/v1");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "down");
  EXPECT_EQ(answer.content_type, "text/plain");
  // Headers are written as a list of pairs here and as an object in other scenarios; both forms
  // end up as the same name and value pairs.
  EXPECT_EQ(answer.headers, (Headers{{"X-DEBUG-ID", "1"}}));
  EXPECT_EQ(answer.times, 0u);
  EXPECT_EQ(answer.grant_type, "refresh_token");
  // The JSON value is in milliseconds, and count() returns that number unchanged.
  EXPECT_EQ(answer.faults.delay_headers.count(), 9);
  EXPECT_EQ(scenario.routes[1].path, "/logs");
  EXPECT_EQ(scenario.routes[1].reply.status, 413);
}

TEST(Scenario, ReadsEveryField) {
  // The faults count from 1 to 9 with each value used once, so two settings swapped by the parser
  // would show up in the checks.
  Scenario scenario = ParseScenario(R"({
    "tls": true, "record": "r.jsonl",
    "routes": [{"path": "/a", "method": "POST", "status": 206, "headers": {"X": "1"},
                "body": {"generated": {"seed": 9, "size": 10}}, "content_type": "text/plain",
                "etag": "\"e\"", "last_modified": "d", "gzip": true,
                "omit_content_length": true, "ranges": "wrong_length",
                "faults": {"drop_after": 1, "delay_headers_ms": 2, "stall_after": 3,
                           "stall_ms": 4, "trickle_bytes": 5, "trickle_interval_ms": 6,
                           "rate_limit": 7, "corrupt": {"first": 8, "last": 9}}}]})",
                                    "/base");
  EXPECT_TRUE(scenario.options.tls);
  // The relative record path is joined to the base folder given as the second argument.
  EXPECT_EQ(scenario.options.record_file, "/base/r.jsonl");
  ASSERT_EQ(scenario.routes.size(), 1u);
  const ScenarioRoute& route = scenario.routes[0];
  EXPECT_EQ(route.method, "POST");
  const Reply& reply = route.reply;
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.headers, (Headers{{"X", "1"}}));
  EXPECT_EQ(reply.body.seed(), 9u);
  EXPECT_EQ(reply.body.size(), 10u);
  EXPECT_EQ(reply.content_type, "text/plain");
  EXPECT_EQ(reply.etag, "\"e\"");
  EXPECT_EQ(reply.last_modified, "d");
  EXPECT_TRUE(reply.gzip);
  EXPECT_TRUE(reply.omit_content_length);
  EXPECT_EQ(reply.ranges, RangeMode::kWrongLength);
  EXPECT_EQ(reply.faults.drop_after, 1u);
  EXPECT_EQ(reply.faults.delay_headers.count(), 2);
  EXPECT_EQ(reply.faults.stall_after, 3u);
  EXPECT_EQ(reply.faults.stall.count(), 4);
  EXPECT_EQ(reply.faults.trickle_bytes, 5u);
  EXPECT_EQ(reply.faults.trickle_interval.count(), 6);
  EXPECT_EQ(reply.faults.rate_limit, 7u);
  // corrupt may be unset, so its presence is asserted before it is read through the arrow. once is
  // absent from the scenario and must come out false.
  ASSERT_TRUE(reply.faults.corrupt);
  EXPECT_EQ(reply.faults.corrupt->first, 8u);
  EXPECT_FALSE(reply.faults.corrupt->once);
}

}  // namespace
}  // namespace testbed
