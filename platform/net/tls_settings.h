#pragma once

#include <string>

namespace platform::net {

// Certificates are always verified against the system's authorities; one extra authority file
// (PEM) may be trusted besides them. It comes from SetExtraCaFile, else (in a build with test
// hooks only) from the VANDRY_EXTRA_CA_FILE environment variable, else from "extra_ca.pem" in
// the running bundle's Resources folder when the deployment put one there; empty means none.
// Peer and host name are verified for servers and proxies alike, and an extra file that cannot
// be read fails the request rather than being skipped (the next request reads it again). The
// authorities are read into the process's trust store once (trust_store.h), and again only for
// another file: a changed setting, or another file put at the same path.
class TlsSettings {
 public:
  static void SetExtraCaFile(const std::string& path);
  static std::string ExtraCaFile();
};

}  // namespace platform::net
