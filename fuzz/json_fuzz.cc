// JSON answers of the services (the ingest error answer among them), the
// analytics settings file, and the claims of a device token (its second
// part base64 JSON).
#include "fuzz/fuzz_support.h"
#include "signin/foundation/device_token.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_ingest_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  Json::Value root;
  if (talvo::kvl::internal::ParseJsonText(text, root)) {
    talvo::kvl::internal::WriteJsonText(root);
    std::string scalar;
    int32_t number = 0;
    if (const Json::Value* result = talvo::kvl::internal::FindJsonMember(root, "result")) {
      talvo::kvl::internal::JsonScalarText(*result, scalar);
      talvo::kvl::internal::JsonInt32(*result, number);
    }
  }
  bool disabled = false;
  talvo::kvl::internal::ReadIngestSettingsText(text, disabled);
  talvo::kvl::internal::ReadIngestErrorMessage(text);
  std::string deviceId, userId, id, clientId;
  talvo::kvl::internal::ParseDeviceToken("fuzz", text, deviceId, userId, id, clientId);
  return 0;
}
