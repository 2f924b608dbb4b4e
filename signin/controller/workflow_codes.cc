/*
 * Connects WorkflowCode to std::error_code through one shared category and reads workflow JSON
 * into a WorkflowRecord. The category turns a number into its name for messages, and the reader
 * copies known members one by one, judging each by name and JSON type.
 */
#include "signin/controller/workflow_codes.h"

#include <json/json.h>

#include "signin/foundation/json_text.h"

namespace talvo::kvlcontroller {
namespace {

// Constant initialisation sets this up before dynamic initialisers run, so static objects
// elsewhere can already make error codes.
constinit const WorkflowCodeCategory kCategory;

}  // namespace

const char* WorkflowCodeCategory::name() const noexcept {
  return "WorkflowCode";
}

std::string WorkflowCodeCategory::message(int value) const {
  switch (value) {
    case 0:
      return "BROWSER_NAV_ERROR";
    case 1:
      return "SERVER_ERROR";
    case 2:
      return "SERVER_ERROR_RESIDUAL";
    case 3:
      return "DATA_ERROR";
    case 4:
      return "STORAGE_ERROR";
    case 5:
      return "GENERIC_ERROR";
    case 6:
      return "MACHINE_OFFLINE";
    case 7:
      return "MACHINE_OFFLINE_RESIDUAL";
    case 24:
      return "PROXY_AUTH_REQUIRED_SYSTEM_PREF";
    case 25:
      return "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL";
    case 27:
      return "QIS_RESILIENCE_SIGNIN";
    default:
      return "UNSUPPORTED";
  }
}

const std::error_category& GetWorkflowCodeCategory() noexcept {
  // Categories compare by address, so this function and make_error_code must use the same object.
  return kCategory;
}

std::error_code make_error_code(WorkflowCode code) noexcept {
  return std::error_code(static_cast<int>(code), kCategory);
}

void ResetWorkflowRecord(WorkflowRecord& record) {
  record = WorkflowRecord{};
}

// Members missing from the text keep what the record held; call ResetWorkflowRecord before reusing
// one.
int32_t ReadWorkflowRecord(WorkflowRecord& record, const std::string& json) {
  if (json.empty())
    return 1;
  Json::Value root;
  if (!kvl::internal::ParseJsonText(json, root) || !root.isObject() || root.empty())
    return 1;
  int32_t result = 0;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string name = it.name();
    const Json::Value& value = *it;
    if (value.isString()) {
      const std::string text = value.asString();
      if (name == "type")
        record.type = text;
      else if (name == "version")
        record.version = text;
      else if (name == "id")
        record.id = text;
      else if (name == "instanceId")
        record.instanceId = text;
      else if (name == "entryUrl")
        record.entryUrl = text;
      else if (name == "interceptUrl")
        record.interceptUrl = text;
      else if (name == "error" && !text.empty())
        result = 1;
    } else if (name == "version" &&
               (value.type() == Json::intValue || value.type() == Json::uintValue)) {
      record.version = value.asString();
    } else if (name == "chainedWorkflow" && value.isBool()) {
      record.chainedWorkflow = value.asBool();
    }
  }
  return result;
}

}  // namespace talvo::kvlcontroller
