// The privileged helper tool's reply as it arrives on the socket: a frame read
// in pieces of the sizes the first byte picks, then its XML judged as the
// client judges it.
#include <algorithm>
#include <string>

#include "elevation/helper_tool_communicator.h"
#include "fuzz/fuzz_support.h"
#include "platform/helper_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t piece = static_cast<size_t>(data[0] % 16) + 1;
  const std::string bytes = fuzz::Text(data + 1, size - 1);
  platform::HelperToolFrame frame;
  size_t at = 0;
  while (at < bytes.size() && frame.step() == platform::HelperToolFrame::Step::kMore) {
    const size_t take = std::min({piece, frame.wanted(), bytes.size() - at});
    frame.add(bytes.data() + at, take);
    at += take;
  }
  if (frame.step() == platform::HelperToolFrame::Step::kComplete)
    HelperToolCommunicator::statusOfReply(frame.text());
  return 0;
}
