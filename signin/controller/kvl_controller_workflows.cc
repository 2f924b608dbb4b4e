// The controller's workflows: readiness, locale, handing workflows to the
// application, jump addresses and the locally generated workflows.

#include <cctype>
#include <cinttypes>

#include "signin/controller/kvl_controller.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/url_encoding.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvlcontroller {
namespace {

using kvl::KvlStatusCode;
using kvl::internal::Logger;
using kvl::internal::WithLogger;
using kvl::internal::WorkflowEntity;

constexpr char kComponent[] = "KvlController";
constexpr char kFallbackLocale[] = "en_US";

// The generated document's one line. Every %s is a JSON-escaped value, so a
// quote or backslash in an e-mail address or application name cannot break
// the document.
constexpr char kLocallyStoredWorkflowTemplate[] =
    "{\"chainedWorkflow\" : false, \"entryResourceId\" : \"%s\", \"entryQueryString\" : \"%s\", "
    "\"id\" : \"%s\", \"instanceId\" : \"<guid>\", \"interceptUrl\" : \"%s\", \"type\" : \"%s\", "
    "\"version\" : %d, \"workflowIdCode\" : %u}";

// The text as the inside of a JSON string: quote, backslash and control
// characters escaped, every other byte as it is.
std::string JsonEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, pass the test for being below 0x20 and be escaped by mistake.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// The generated workflow for a status: 102, 103 and 503 have one.
bool CodeForStatus(KvlStatusCode status, WorkflowCode& code) {
  // For any other status the caller's code stays untouched, and GenerateLSW returns an empty
  // string instead of a document.
  switch (static_cast<int32_t>(status)) {
    case 102:
      code = WorkflowCode::SERVER_ERROR_RESIDUAL;
      return true;
    case 103:
      code = WorkflowCode::PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL;
      return true;
    case 503:
      code = WorkflowCode::BROWSER_NAV_ERROR;
      return true;
    default:
      return false;
  }
}

// GenerateLSW writes this text as the document's id and compares it with the ids of recorded
// workflows, so both uses must keep the same spelling for a repeat to be noticed.
std::string CodeName(WorkflowCode code) {
  return GetWorkflowCodeCategory().message(static_cast<int>(code));
}

// The type and id of a recorded workflow; both empty when it cannot be read.
WorkflowRecord RecordOf(const std::string& workflow) {
  WorkflowRecord record;
  if (ReadWorkflowRecord(record, workflow) != 0)
    ResetWorkflowRecord(record);
  return record;
}

}  // namespace

// Stores the settings, marks the controller ready and runs the requests that were waiting for
// that. The handler's callback keeps a bare pointer to this controller, so the handler must be
// stopped before the controller is destroyed.
void KvlController::InitializeWorkflows(const kvl::internal::KvlAppRuntimeConfig& config,
                                        bool startChecks) {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "InitializeWorkflows"); });
  // Made, and the previous one stopped, before the request lock: a delivery of
  // the previous handler may be waiting for that lock.
  auto handler = kvl::internal::KvlSSOHandler::GetInstance(
      [this](AuthCheckTrigger cause) { HandleSSOEvent(cause); });
  {
    // Held from the state change until the pending requests have been started, so a thread that
    // takes this lock finds the setup either not begun or complete.
    std::lock_guard lock(RequestLock());
    StateWord().store(kReady);
    std::string locale;
    GetApplicableLocale(config.appLocale, locale);
    {
      // The names have a lock of their own, so BuildLSWQuery can copy them without taking the
      // request lock.
      std::lock_guard names(namesLock_);
      appName_ = config.appName;
      locale_ = locale;
    }
    facade_->SetAppRuntimeConfig(locale, config.appName, config.appVersion);
    {
      std::lock_guard sso(ssoLock_);
      ssoHandler_ = std::move(handler);
    }
    // Comes last so that the waiting requests find the names, the facade's configuration and the
    // handler in place.
    requestMap_->ExecutePendingRequests();
  }
  // Runs after the request lock is released, unlike the steps above.
  if (startChecks)
    StartRecurringAuthAndProfileChecks();
}

// Checks the form only, two lower-case letters, an underscore and two upper-case letters: "de_DE"
// passes and so would "xx_XX", while "en", "en-US" and an empty string give "en_US". The size test
// comes first because it makes the indexing valid.
void KvlController::GetApplicableLocale(const std::string& locale, std::string& applicable) {
  const bool accepted = locale.size() == 5 && locale[2] == '_' && IsLower(locale[0]) &&
                        IsLower(locale[1]) && IsUpper(locale[3]) && IsUpper(locale[4]);
  if (accepted) {
    applicable = locale;
    return;
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Error(nullptr, "%s: Locale invalid %s, switching back to fallback locale",
              "GetApplicableLocale", locale.c_str());
  });
  applicable = kFallbackLocale;
}

void KvlController::NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request,
                                             const RequestCallback& callback,
                                             const std::string& workflow) {
  // A workflow callback is what marks a headed application. Without one the workflow text is
  // dropped and the request is answered through its data path, chosen by the kind of result it
  // holds.
  if (callback) {
    NotifyWorkflow(request, callback, workflow);
    WithLogger(kComponent, [](Logger& log) {
      log.Info("%s: Notifying a workflow since its a headed app", "NotifyWorkflowBeforeData");
    });
  } else if (request && request->GetResultKind() == ResultKindOf<ProfileApiResult>()) {
    NotifyProfileData(request);
    WithLogger(kComponent, [](Logger& log) {
      log.Info(
          "%s: Ignore notifying a workflow since its a headless app, instead NotifyProfileData",
          "NotifyWorkflowBeforeData");
    });
  } else {
    // A null request also ends here, with an empty callback, because the test above fails for it.
    NotifyData(request, request ? request->GetDataCallback() : RequestCallback());
    WithLogger(kComponent, [](Logger& log) {
      log.Info("%s: Ignore notifying a workflow since its a headless app, instead NotifyData",
               "NotifyWorkflowBeforeData");
    });
  }
}

// Parses the workflow, swaps its entry URL where needed, records the text in the request and then
// calls the application. After shutdown it returns without calling back.
void KvlController::NotifyWorkflow(const std::shared_ptr<Request>& request,
                                   const RequestCallback& callback, const std::string& workflow) {
  if (StateWord().load() == kShutDown)
    return;
  if (!request || !callback) {
    WithLogger(kComponent, [](Logger& log) {
      log.Error(nullptr, "%s: Did not notify WF either bad request or app is headless",
                "NotifyWorkflow");
    });
    return;
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: request id: %lu api: %d spinner?: %s", "NotifyWorkflow",
             static_cast<unsigned long>(request->GetId()), static_cast<int>(request->GetApi()),
             "no");
  });
  bool ok = false;
  std::shared_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(workflow, ok);
  if (!ok || !entity) {
    WithLogger(kComponent, [&](Logger& log) {
      log.Error(nullptr, "%s: Workflow could not be deserialised : %s", "NotifyWorkflow",
                workflow.c_str());
      log.Debug("%s:  Workflow could not be deserialised : Discard wf", "NotifyWorkflow");
    });
    return;
  }
  // The text is serialised again only if the entity was changed; otherwise the application gets
  // the original text byte for byte.
  std::string text = workflow;
  if (controllerMode_.load() != 1 && entity->HasInitialAuth()) {
    UpdateWorkflowWithJumpUrl(*entity);
    entity->Serialize(text);
  }
  // The callback receives nothing but the request id, so the instance mapping, the recorded text
  // and the count must be in place before it runs.
  requestMap_->SetWorkflowInstance(entity->GetInstanceId(), request->GetId());
  request->AddWorkflowText(text);
  if (entity->GetType() != "SYSTEM_BROWSER_WORKFLOW")
    ++openWorkflowCount_;
  callback(request->GetId());
}

// Ends in one of three ways: the entry URL becomes the jump URL, or the unauthenticated URL if no
// jump URL could be made, or stays as it was if that is empty too. The initial authentication is
// removed in each case.
void KvlController::UpdateWorkflowWithJumpUrl(WorkflowEntity& workflow) {
  const kvl::internal::InitialAuth* auth = workflow.GetInitialAuth();
  const std::string clientId = auth ? auth->GetClientId() : std::string();
  const std::string scope = auth ? auth->GetScope() : std::string();
  std::string encoded;
  kvl::internal::UrlEncode(workflow.GetEntryUrl().c_str(), encoded);
  const std::string jumpUrl = FetchJumpUrl(clientId, encoded, scope, "token");
  if (!jumpUrl.empty()) {
    workflow.SetEntryUrl(jumpUrl);
  } else {
    const std::string unauthenticated = workflow.GetUnauthenticatedEntryUrl();
    WithLogger(kComponent, [&](Logger& log) {
      log.Error(nullptr, "%s: Error creating jump url for entry URL: %s, client Id: %s, scope: %s",
                "UpdateWorkflowWithJumpUrl", workflow.GetEntryUrl().c_str(), clientId.c_str(),
                scope.c_str());
      if (!unauthenticated.empty())
        log.Info("%s: Using unauth entry url: %s", "UpdateWorkflowWithJumpUrl",
                 unauthenticated.c_str());
    });
    if (!unauthenticated.empty())
      workflow.SetEntryUrl(unauthenticated);
  }
  // The page must not authenticate a second time.
  workflow.SetInitialAuth(nullptr);
}

std::string KvlController::GenerateLSW(KvlStatusCode status,
                                       const std::shared_ptr<Request>& request,
                                       bool profileLockHeld) {
  // A caller that already holds the profile lock passes true and the lock object stays unlocked;
  // otherwise it is taken here and kept to the end, because the query is built from the profile.
  std::unique_lock lock(profileLock_, std::defer_lock);
  if (!profileLockHeld)
    lock.lock();
  WorkflowCode code{};
  if (!CodeForStatus(status, code))
    return {};
  const std::string name = CodeName(code);

  // Tells the page whether the same error was shown just before. Normally the last recorded id
  // decides. For a profile request whose last entry is a spinner, the entry before it is compared:
  // with records A, B, spinner, B counts. With only B and a spinner the size test fails and the
  // flag stays false.
  bool again = false;
  const std::vector<std::string> recorded =
      request ? request->GetWorkflowTexts() : std::vector<std::string>();
  if (!recorded.empty()) {
    const WorkflowRecord last = RecordOf(recorded.back());
    if (last.id == name) {
      again = true;
    } else if (last.type == "EMBEDDED_BROWSER_SPINNER_WORKFLOW" &&
               request->GetApi() == kRequestProfile && recorded.size() >= 3) {
      again = RecordOf(recorded[recorded.size() - 2]).id == name;
    }
  }

  // The last argument is true because the profile lock is held by now, whoever took it.
  const std::string query = BuildLSWQuery(code, 0, again, true);
  const auto config = kvl::internal::KvlLibContext::GetInstance()->GetAppConfig();
  // Without a configuration the intercept URL is just "/".
  const std::string intercept = (config ? config->GetRedirectUri() : std::string()) + "/";
  // The escaped strings are temporaries that live until the call ends, so their pointers stay
  // valid while the text is formatted.
  return FormatString(kLocallyStoredWorkflowTemplate, "", JsonEscaped(query).c_str(),
                      JsonEscaped(name).c_str(), JsonEscaped(intercept).c_str(),
                      "LOCALLY_STORED_WORKFLOW", 1, static_cast<unsigned>(code));
}

// With no stored locale, no current result, no e-mail and the application name Demo, the query
// after the workflow name reads
// &locale=en_US&application=Demo&current=0&expiry=0&email=&organization=, followed by &again=true
// for a repeat.
std::string KvlController::BuildLSWQuery(WorkflowCode code, uint64_t expiry, bool again,
                                         bool profileLockHeld) {
  std::unique_lock lock(profileLock_, std::defer_lock);
  if (!profileLockHeld)
    lock.lock();
  std::string locale;
  std::string application;
  {
    // Copied in a short block so that the names lock is released before the query is put together.
    // It is taken inside the profile lock, and that order must be kept.
    std::lock_guard names(namesLock_);
    locale = locale_.empty() ? kFallbackLocale : locale_;
    application = appName_;
  }
  const uint64_t current = currentResult_ ? currentResult_->GetInternal().GetCreationTime() : 0;
  // Values go in as they are: the page reading them is the maker's own, and
  // a value can add a parameter only to the user's own page.
  std::string query = "?workflow=" + CodeName(code) + "&locale=" + locale +
                      "&application=" + application + "&current=" + std::to_string(current) +
                      "&expiry=" + std::to_string(expiry) + "&email=" + GetCurrentUserEmail(true) +
                      "&organization=";
  if (again)
    query += "&again=true";
  return query;
}

// The profile lock must be held while the field is read; BuildLSWQuery passes true because it
// holds the lock already.
std::string KvlController::GetCurrentUserEmail(bool profileLockHeld) {
  std::unique_lock lock(profileLock_, std::defer_lock);
  if (!profileLockHeld)
    lock.lock();
  return CurrentUserField("email");
}

}  // namespace talvo::kvlcontroller
