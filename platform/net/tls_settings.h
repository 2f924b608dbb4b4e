#pragma once

#include <string>

namespace platform::net {

// Certificates are always verified against the system's authorities; one extra authority file
// (PEM) may be trusted besides them. It comes from SetExtraCaFile, or else from the
// VANDRY_EXTRA_CA_FILE environment variable; empty means none. Peer and host name are verified
// for servers and proxies alike, and an extra file that cannot be read fails the request rather
// than being skipped.
class TlsSettings {
 public:
  static void SetExtraCaFile(const std::string& path);
  static std::string ExtraCaFile();
};

}  // namespace platform::net
