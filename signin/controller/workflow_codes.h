#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace talvo::kvlcontroller {

// The codes of the workflows the controller generates itself (the pages shown
// when the sign-in service cannot be reached, a proxy wants credentials, ...).
// The numbers are fixed: they travel in a generated workflow's
// "workflowIdCode" member.
enum class WorkflowCode : uint32_t {
  BROWSER_NAV_ERROR = 0,
  SERVER_ERROR = 1,
  SERVER_ERROR_RESIDUAL = 2,
  DATA_ERROR = 3,
  STORAGE_ERROR = 4,
  GENERIC_ERROR = 5,
  MACHINE_OFFLINE = 6,
  MACHINE_OFFLINE_RESIDUAL = 7,
  PROXY_AUTH_REQUIRED_SYSTEM_PREF = 24,
  PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL = 25,
  QIS_RESILIENCE_SIGNIN = 27,
};

// The error category of WorkflowCode ("WorkflowCode"); its message is the
// code's name, "UNSUPPORTED" for any other value. Stateless, so its one
// instance may be used from any thread at any time.
class WorkflowCodeCategory final : public std::error_category {
 public:
  constexpr WorkflowCodeCategory() noexcept = default;
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const std::error_category& GetWorkflowCodeCategory() noexcept;

std::error_code make_error_code(WorkflowCode code) noexcept;

// The essentials of a workflow document.
struct WorkflowRecord {
  std::string type;
  std::string version;
  std::string id;
  std::string instanceId;
  std::string entryUrl;
  std::string interceptUrl;
  bool chainedWorkflow = false;
};

// Empties the record.
void ResetWorkflowRecord(WorkflowRecord& record);

// Stores the text members "type", "version" (also an integer, as its decimal
// text), "id", "instanceId", "entryUrl" and "interceptUrl" and the boolean
// "chainedWorkflow" of a JSON object in `record`; members of other names or
// types are ignored. 0 when read; 1 for an empty text, text that is not JSON,
// a root that is not an object with a member, or a non-empty text "error"
// member (the other members are stored all the same). Never throws.
int32_t ReadWorkflowRecord(WorkflowRecord& record, const std::string& json);

// The controller's platform helper. The controller makes one and owns it; on
// this platform there is nothing for it to hold or do.
class KvlControllerPlatformHelper {
 public:
  KvlControllerPlatformHelper() = default;
  KvlControllerPlatformHelper(const KvlControllerPlatformHelper&) = delete;
  KvlControllerPlatformHelper& operator=(const KvlControllerPlatformHelper&) = delete;
};

}  // namespace talvo::kvlcontroller

template <>
struct std::is_error_code_enum<talvo::kvlcontroller::WorkflowCode> : std::true_type {};
