/*
 * Answers sign-in workflow requests on a test server with JSON documents that tests can replace
 * while it runs. AddSignInWorkflowService registers one POST handler per route plus a handler for
 * the entry pages, and each passes its work to Answer as a callable. Post checks the body, then
 * the token, and then picks the stored document for the route or builds a default one. The
 * default's entry URL leads to EntryPage, which redirects to the origin the document names as its
 * intercept URL. The stored documents are the state that changes, and mutex_ guards them.
 */
#include "testbed/services/signin_workflow_service.h"

#include <json/json.h>

#include <memory>

namespace testbed {
namespace {

const char* const kRoutes[] = {kWorkflowErrorNotificationPath, kWorkflowManageAccountPath,
                               kWorkflowAlternateUserPath, kWorkflowAdhocPath};

// A path that matches none of the first three gives "adhoc", so an unknown path gets that name
// too.
std::string RouteName(const std::string& path) {
  if (path == kWorkflowErrorNotificationPath)
    return "error_notification";
  if (path == kWorkflowManageAccountPath)
    return "manage_account";
  if (path == kWorkflowAlternateUserPath)
    return "alternate_user";
  return "adhoc";
}

// Parsing alone is not enough: "[]" or "1" may parse but is refused because the root must be an
// object.
bool IsJsonObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
}

}  // namespace

SignInWorkflowService::SignInWorkflowService(std::shared_ptr<const IdentityService> identity,
                                             SignInWorkflowConfig config)
    : identity_(std::move(identity)), config_(std::move(config)) {}

void SignInWorkflowService::SetDocument(const std::string& path, std::string document) {
  // Post reads the same map under this lock, so a concurrent request sees either the old text or
  // the new one in full.
  std::lock_guard lock(mutex_);
  config_.documents[path] = std::move(document);
}

std::string SignInWorkflowService::DefaultDocument(const std::string& path,
                                                   const std::string& origin) {
  const std::string name = RouteName(path);
  Json::Value size;
  size["width"] = 800;
  size["height"] = 600;
  Json::Value document;
  document["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  document["version"] = "1";
  document["id"] = name;
  // Drawn anew on each call, so two default answers for one route differ here, while a stored
  // document is repeated unchanged.
  document["instanceId"] = RandomToken(16);
  document["entryUrl"] = origin + kWorkflowPagePath + name;
  document["interceptUrl"] = origin + "/";
  document["chainedWorkflow"] = false;
  document["onAbort"] = "ABORT";
  document["initialContent"] = "Loading...";
  document["initialDimensions"] = size;
  document["minDimensions"] = size;
  document["maxDimensions"] = size;
  Json::StreamWriterBuilder writer;
  return Json::writeString(writer, document);
}

Reply SignInWorkflowService::Post(const std::string& path, const RecordedRequest& request,
                                  const std::string& origin) {
  // The body is checked before the token, so a malformed body gets 400 even when the token would
  // get 401.
  if (!IsJsonObject(request.body))
    return ErrorAnswer(400, "bad_request");
  const bool authorised = request.has_header("Authorization");
  // A token that is sent must be live on every route; only manage-account also refuses a request
  // without one.
  if ((authorised && !identity_->IsLiveAccessToken(BearerToken(request))) ||
      (!authorised && path == kWorkflowManageAccountPath))
    return ErrorAnswer(401, "invalid_token");
  std::string document;
  {
    std::lock_guard lock(mutex_);
    auto found = config_.documents.find(path);
    // The text is copied so that the reply can be built after the lock is released.
    document = found != config_.documents.end() ? found->second : DefaultDocument(path, origin);
  }
  Reply reply = JsonAnswer(200, document);
  const std::string request_id = request.header("X-Request-Id");
  reply.headers.emplace_back("x-request-id",
                             request_id.empty() ? "Req-" + RandomToken(12) : request_id);
  return reply;
}

Reply SignInWorkflowService::EntryPage(const RecordedRequest& /*request*/,
                                       const std::string& origin) {
  return Reply{.status = 302,
               .headers = {{"Location", origin + "/?workflow_completed=true"}},
               .content_type = "text/html"};
}

std::shared_ptr<SignInWorkflowService> AddSignInWorkflowService(
    TestServer& server, std::shared_ptr<const IdentityService> identity,
    SignInWorkflowConfig config) {
  auto service = std::make_shared<SignInWorkflowService>(std::move(identity), std::move(config));
  const bool tls = server.tls();
  for (const char* path : kRoutes) {
    // The handler holds its own shared_ptr, which keeps the service alive even if the caller drops
    // the returned one.
    server.AddHandler("POST", path, [service, tls, path](const RecordedRequest& request) {
      return service->Answer(
          path, [&] { return service->Post(path, request, RequestOrigin(request, tls)); });
    });
  }
  // Answer receives this pattern, star included, not the concrete page path.
  const std::string page = std::string(kWorkflowPagePath) + "*";
  server.AddHandler("", page, [service, tls, page](const RecordedRequest& request) {
    return service->Answer(page, [&] {
      return SignInWorkflowService::EntryPage(request, RequestOrigin(request, tls));
    });
  });
  return service;
}

}  // namespace testbed
