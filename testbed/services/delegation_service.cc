/*
 * Plays a sign-in that starts in one window and finishes in a browser. Urls opens a session and
 * hands out two links with the same id; SignIn stores a code from the identity service in that
 * session, and Wait polls until the code is there and then redirects with it. Sessions are shared
 * between requests under mutex_, and they stay in the map after use. SignIn calls the identity
 * service while holding mutex_, so that service must not call back into this one.
 */
#include "testbed/services/delegation_service.h"

#include <json/json.h>

namespace testbed {
namespace {

Reply Page(int status, const std::string& head, const std::string& body) {
  return HtmlAnswer(status, "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head +
                                "</head><body>" + body + "</body></html>");
}

Reply UnknownDelegation() {
  return Page(400, "<title>Sign-in error</title>", "<p>invalid_request: unknown delegation</p>");
}

}  // namespace

DelegationService::DelegationService(std::shared_ptr<IdentityService> identity)
    : identity_(std::move(identity)) {}

Reply DelegationService::Urls(const RecordedRequest& request, const std::string& origin) {
  const std::optional<FormFields> query = DecodeForm(request.query);
  if (!query)
    return ErrorAnswer(400, "invalid_request");
  const std::string client_id = FormValue(*query, "client_id");
  if (!identity_->HasClient(client_id))
    return ErrorAnswer(400, "invalid_client");
  const std::string redirect_uri = FormValue(*query, "redirect_uri");
  if (redirect_uri.empty())
    return ErrorAnswer(400, "invalid_request");
  // Twelve random bytes become 16 URL-safe characters after the "d-".
  const std::string id = "d-" + RandomToken(12);
  {
    // The session is stored before the links go out, so a page opened at once finds it. Its empty
    // code means that nobody has signed in yet.
    std::lock_guard lock(mutex_);
    sessions_[id] = Session{client_id, redirect_uri, ""};
  }
  Json::Value answer;
  answer["internal_url"] = AddQueryParameter(origin + kDelegationWaitPath, "session", id);
  answer["external_url"] = AddQueryParameter(origin + kDelegationSignInPath, "session", id);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return JsonAnswer(200, Json::writeString(writer, answer));
}

Reply DelegationService::Wait(const RecordedRequest& request) {
  // A query that does not decode counts as one without fields. The resulting empty id matches no
  // session, since stored ids start with "d-".
  const std::string id = FormValue(DecodeForm(request.query).value_or(FormFields{}), "session");
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end())
    return UnknownDelegation();
  if (found->second.code.empty())
    return Page(200, "<title>Waiting</title><meta http-equiv=\"refresh\" content=\"2\">",
                "<p>Continue signing in in your browser.</p>");
  // The code stays in the session, so loading this page again redirects with the same code. Using
  // it up is left to the identity service.
  return Reply{.status = 302,
               .headers = {{"Location", AddQueryParameter(found->second.redirect_uri, "code",
                                                          found->second.code)}},
               .content_type = "text/html"};
}

Reply DelegationService::SignIn(const RecordedRequest& request) {
  const bool submitted = request.method == "POST";
  const std::optional<FormFields> query = DecodeForm(request.query);
  // A submitted form carries its fields in the body, the first visit in the query. The query has
  // to decode in both cases.
  const std::optional<FormFields> form = submitted ? DecodeForm(request.body) : query;
  if (!query || !form)
    return UnknownDelegation();
  const std::string id = FormValue(*form, "session");
  std::string user_id = submitted ? FormValue(*form, "user") : identity_->AutomaticUser();
  // Held to the end, so that two requests for one session cannot both find the code empty and
  // issue two.
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end())
    return UnknownDelegation();
  Session& session = found->second;
  // A session that already has a code skips this, so reloading the page keeps the first user's
  // sign-in. With no user chosen and no automatic one, the code stays empty and the form is shown.
  if (session.code.empty() && !user_id.empty()) {
    // Checked here because IssueDelegatedCode throws for an unknown user; this way the browser
    // gets an error page.
    if (!identity_->HasUser(user_id))
      return Page(400, "<title>Sign-in error</title>", "<p>access_denied: unknown user</p>");
    session.code = identity_->IssueDelegatedCode(user_id, session.client_id);
  }
  if (!session.code.empty())
    return Page(200, "<title>Signed in</title>",
                "<p>You are signed in. Return to the installer.</p>");
  // The hidden session field brings the id back with the POST, where it is read from the body.
  std::string html = "<h1>Sign in</h1><form method=\"post\" action=\"" +
                     std::string(kDelegationSignInPath) + "\">" +
                     "<input type=\"hidden\" name=\"session\" value=\"" + HtmlEscape(id) +
                     "\"><select name=\"user\">";
  for (const std::string& user : identity_->UserIds())
    html += "<option value=\"" + HtmlEscape(user) + "\">" + HtmlEscape(user) + "</option>";
  html += "</select><button type=\"submit\">Sign in</button></form>";
  return Page(200, "<title>Sign in</title>", html);
}

std::shared_ptr<DelegationService> AddDelegationService(TestServer& server,
                                                        std::shared_ptr<IdentityService> identity) {
  auto service = std::make_shared<DelegationService>(std::move(identity));
  const bool tls = server.tls();
  // The handlers share ownership of the service, so it lives as long as they do, even if the
  // caller drops the returned pointer.
  server.AddHandler("", kDelegationUrlsPath, [service, tls](const RecordedRequest& request) {
    return service->Answer(kDelegationUrlsPath,
                           [&] { return service->Urls(request, RequestOrigin(request, tls)); });
  });
  server.AddHandler("", kDelegationWaitPath, [service](const RecordedRequest& request) {
    return service->Answer(kDelegationWaitPath, [&] { return service->Wait(request); });
  });
  auto sign_in = [service](const RecordedRequest& request) {
    return service->Answer(kDelegationSignInPath, [&] { return service->SignIn(request); });
  };
  server.AddHandler("", kDelegationSignInPath, sign_in);
  server.AddHandler("POST", kDelegationSignInPath, sign_in);
  return service;
}

}  // namespace testbed
