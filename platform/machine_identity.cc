/*
 * Reads the machine's identifier and display name from files under the host root, the name falling
 * back to gethostname.
 */
#include "platform/machine_identity.h"

#include <unistd.h>

#include "platform/host_root.h"
#include "platform/kernel_file.h"
#include "platform/key_value_file.h"

namespace platform {

std::optional<std::string> MachineSerial() {
  std::optional<std::string> id = ReadFirstLine(UnderRoot("/etc/machine-id"));
  if (!id || id->empty())
    return std::nullopt;
  return id;
}

std::optional<std::string> HostDisplayName() {
  std::optional<std::string> pretty =
      ReadKeyValue(UnderRoot("/etc/machine-info"), "PRETTY_HOSTNAME");
  if (pretty && !pretty->empty())
    return pretty;
  char buffer[256] = {};
  // The last byte of the zeroed buffer is held back, so the text stays terminated even if a long
  // name is cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
    return std::nullopt;
  return std::string(buffer);
}

}  // namespace platform
