// The test server as a program of its own, for tests that run the system as a separate process.
//
//   maker-services SCENARIO.json
//
// Serves the scenario's routes on 127.0.0.1, prints the port on the first line of its output,
// appends every request to the scenario's record file as a JSON line, and stops on SIGTERM or
// SIGINT.

#include <signal.h>

#include <cstdio>
#include <exception>

#include "testbed/server/scenario.h"
#include "testbed/server/test_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO.json\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    const testbed::Scenario scenario = testbed::LoadScenario(argv[1]);
    testbed::TestServer server(scenario.options);
    testbed::AddScenarioRoutes(scenario, server);
    server.Start();
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "maker-services: %s\n", e.what());
    return 1;
  }
  return 0;
}
