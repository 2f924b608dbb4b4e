#pragma once

#include <string>

namespace testbed {

// The throw-away certificate authority and server certificates made at build time (no private
// key lives in the repository). Clients that should trust the test servers use CaFile().
struct TestCertificates {
  std::string ca_file;      // the authority's certificate, PEM
  std::string server_cert;  // for 127.0.0.1 and localhost, signed by the authority
  std::string server_key;
  std::string expired_cert;  // the same names, expired
  std::string expired_key;
  std::string other_ca_file;  // another authority, which signed none of the servers' certificates
};

const TestCertificates& Certificates();
inline const std::string& CaFile() {
  return Certificates().ca_file;
}

}  // namespace testbed
