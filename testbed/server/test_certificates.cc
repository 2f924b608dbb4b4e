#include "testbed/server/test_certificates.h"

namespace testbed {

const TestCertificates& Certificates() {
  static const TestCertificates certificates{
      VANDRY_TEST_CERT_DIR "/ca.pem",      VANDRY_TEST_CERT_DIR "/server.pem",
      VANDRY_TEST_CERT_DIR "/server.key",  VANDRY_TEST_CERT_DIR "/expired.pem",
      VANDRY_TEST_CERT_DIR "/expired.key", VANDRY_TEST_CERT_DIR "/other_ca.pem",
  };
  return certificates;
}

}  // namespace testbed
