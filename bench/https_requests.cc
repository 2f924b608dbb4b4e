// Times HTTPS requests made one after another, each on a connection of its own (as a stream
// without a connection pool makes them), against the testbed's TLS server on 127.0.0.1 in this
// process, with the testbed's authority as the extra one. Prints the requesting thread's CPU
// time per request (the server's threads are not counted), the wall time per request and the
// load average.
//
//   https_requests [--requests N] [--body BYTES]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/net/http_stream.h"
#include "platform/net/tls_settings.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"

namespace {

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The whole answer, or false when the exchange did not end with a 200.
bool Fetch(const std::string& url) {
  platform::net::Request request;
  request.url = url;
  platform::net::HttpStream stream;
  if (!stream.Open(request))
    return false;
  char buffer[16384];
  for (;;) {
    auto read = stream.Read(buffer, sizeof buffer, std::chrono::seconds(60));
    if (read.kind != platform::net::HttpStream::ReadResult::kData)
      break;
  }
  if (stream.state() != platform::net::HttpStream::State::kEnded || stream.status() != 200) {
    std::fprintf(stderr, "https_requests: %s: %s\n", url.c_str(), stream.error().text.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 200;
  long body = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--requests" && i + 1 < argc) {
      requests = std::strtol(argv[++i], nullptr, 10);
    } else if (flag == "--body" && i + 1 < argc) {
      body = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--requests N] [--body BYTES]\n", argv[0]);
      return 2;
    }
  }
  if (requests <= 0 || body < 0) {
    std::fprintf(stderr, "https_requests: --requests must be positive, --body not negative\n");
    return 2;
  }

  testbed::TestServer server({.tls = true});
  server.AddRoute("/r", {.body = testbed::Body::Generated(1, static_cast<uint64_t>(body))});
  server.Start();
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  const std::string url = server.url("/r");

  const double loadBefore = LoadAverage();
  const double cpuBefore = ThreadCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i)
    if (!Fetch(url))
      return 1;
  const double cpu = ThreadCpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  std::printf("requests=%ld cpu_ms_per_request=%.2f wall_ms_per_request=%.2f load=%.1f-%.1f\n",
              requests, cpu * 1000 / static_cast<double>(requests),
              wall * 1000 / static_cast<double>(requests), loadBefore, LoadAverage());
  return 0;
}
