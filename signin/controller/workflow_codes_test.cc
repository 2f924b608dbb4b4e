/*
 * Pins the names and numbers of the workflow codes, how they behave as std::error_code values, and
 * what ReadWorkflowRecord stores and returns for good, partial and unusable JSON. The tests are
 * table-driven where many inputs share one check.
 */
#include "signin/controller/workflow_codes.h"

#include <gtest/gtest.h>

namespace talvo::kvlcontroller {
namespace {

// Besides the defined codes, the table probes the gaps in the numbering (8, 26) and values outside
// it (100, -1).
TEST(WorkflowCodeCategory, NamesEveryCodeAndCallsOtherValuesUnsupported) {
  const std::pair<int, const char*> cases[] = {
      {0, "BROWSER_NAV_ERROR"},
      {1, "SERVER_ERROR"},
      {2, "SERVER_ERROR_RESIDUAL"},
      {3, "DATA_ERROR"},
      {4, "STORAGE_ERROR"},
      {5, "GENERIC_ERROR"},
      {6, "MACHINE_OFFLINE"},
      {7, "MACHINE_OFFLINE_RESIDUAL"},
      {8, "UNSUPPORTED"},
      {24, "PROXY_AUTH_REQUIRED_SYSTEM_PREF"},
      {25, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL"},
      {26, "UNSUPPORTED"},
      {27, "QIS_RESILIENCE_SIGNIN"},
      {100, "UNSUPPORTED"},
      {-1, "UNSUPPORTED"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(GetWorkflowCodeCategory().message(value), message) << value;
  EXPECT_STREQ(GetWorkflowCodeCategory().name(), "WorkflowCode");
}

TEST(WorkflowCodeCategory, MakesErrorCodesOfItsOwnCategory) {
  const std::error_code code = make_error_code(WorkflowCode::QIS_RESILIENCE_SIGNIN);
  EXPECT_EQ(code.value(), 27);
  // Compares addresses, because std::error_category equality is identity.
  EXPECT_EQ(&code.category(), &GetWorkflowCodeCategory());
  EXPECT_EQ(code.message(), "QIS_RESILIENCE_SIGNIN");
  // Compiles only through the is_error_code_enum specialisation, which lets std::error_code find
  // make_error_code by argument-dependent lookup.
  const std::error_code implicit = WorkflowCode::MACHINE_OFFLINE;
  EXPECT_EQ(implicit, make_error_code(WorkflowCode::MACHINE_OFFLINE));
  // Same value, another category: not the same code.
  EXPECT_NE(make_error_code(WorkflowCode::SERVER_ERROR),
            std::error_code(1, std::generic_category()));
}

TEST(ReadWorkflowRecord, ReadsTheEssentialsAndReportsWhatCannotBeRead) {
  struct Case {
    const char* json;
    int32_t result;
    WorkflowRecord expected;
  };
  // The expected records are listed in member order: type, version, id, instanceId, entryUrl,
  // interceptUrl, chainedWorkflow. An empty {} means that nothing was stored, which can go with
  // result 0: wrongly typed members are skipped without failing the read.
  const Case cases[] = {
      {R"({"type":"T","version":"2","id":"i","instanceId":"n","entryUrl":"e",)"
       R"("interceptUrl":"c","chainedWorkflow":true,"other":"x"})",
       0,
       {"T", "2", "i", "n", "e", "c", true}},
      {R"({"version":2})", 0, {"", "2", "", "", "", "", false}},
      {R"({"version":2.5,"id":7,"type":null})", 0, {}},
      {R"({"chainedWorkflow":"true","id":"i"})", 0, {"", "", "i", "", "", "", false}},
      {R"({"error":"","id":"i"})", 0, {"", "", "i", "", "", "", false}},
      // A non-empty error fails the read, yet every member is still stored.
      {R"({"error":"server_error","type":"T","version":"3","zz":1})",
       1,
       {"T", "3", "", "", "", "", false}},
      {R"({"type":"T","error":"e","version":"3","chainedWorkflow":true})",
       1,
       {"T", "3", "", "", "", "", true}},
      {"", 1, {}},
      {"[]", 1, {}},
      {R"(["type"])", 1, {}},
      {"42", 1, {}},
      {"{}", 1, {}},
      {"{", 1, {}},
      {"null", 1, {}},
  };
  for (const Case& c : cases) {
    // A new record per case, since the reader does not clear old values and leftovers would blur
    // the comparison.
    WorkflowRecord record;
    EXPECT_EQ(ReadWorkflowRecord(record, c.json), c.result) << c.json;
    EXPECT_EQ(record.type, c.expected.type) << c.json;
    EXPECT_EQ(record.version, c.expected.version) << c.json;
    EXPECT_EQ(record.id, c.expected.id) << c.json;
    EXPECT_EQ(record.instanceId, c.expected.instanceId) << c.json;
    EXPECT_EQ(record.entryUrl, c.expected.entryUrl) << c.json;
    EXPECT_EQ(record.interceptUrl, c.expected.interceptUrl) << c.json;
    EXPECT_EQ(record.chainedWorkflow, c.expected.chainedWorkflow) << c.json;
  }
}

}  // namespace
}  // namespace talvo::kvlcontroller
