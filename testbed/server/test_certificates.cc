/*
 * Joins the certificate folder's path with fixed file names once, thread-safely on the first call,
 * and returns the same constant set from then on.
 */
#include "testbed/server/test_certificates.h"

#include "testbed/support/build_paths.h"

namespace testbed {

const TestCertificates& Certificates() {
  static const TestCertificates certificates = [] {
    const std::string folder = build_paths::kTestCertDir;
    return TestCertificates{
        folder + "/ca.pem",      folder + "/server.pem",  folder + "/server.key",
        folder + "/expired.pem", folder + "/expired.key", folder + "/other_ca.pem",
    };
  }();
  return certificates;
}

}  // namespace testbed
