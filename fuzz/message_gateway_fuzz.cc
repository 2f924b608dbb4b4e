// Packets from the other process of a windowed run, as the elevated child's
// gateway reads them: the first byte picks the packet's type (the start
// message, a page message either way, the proxy credentials, the records),
// the rest is its payload.
#include "api/testing/fake_application_context.h"
#include "elevation/message_gateway.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static coretest::FakeApplicationContext* context = [] {
    auto* made = new coretest::FakeApplicationContext();
    made->isChild = true;
    made->isAdmin = true;
    return made;
  }();
  static MessageGateway* gateway = new MessageGateway();
  (void)context;
  if (size == 0)
    return 0;
  static const int32_t kTypes[] = {
      CB_PktID_Init,          CB_PktID_ViewMessageFromUI, CB_PktID_ViewMessageFromSilent,
      CB_PktID_ProxyData,     CB_PktID_WorkflowState,     CB_PktID_ProgressState,
      CB_PktID_LctManifestUrl};
  CBPacket packet;
  packet.type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  packet.payload = fuzz::Text(data + 1, size - 1);
  gateway->handlePacket(packet);
  return 0;
}
