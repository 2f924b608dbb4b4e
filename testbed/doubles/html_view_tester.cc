// The view tester library's stand-in: records the calls the windowed mediator
// makes into it, one line each, which the test reads back through
// `testerRecord` (in the same process, on a handle of its own).
#include <cstdint>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::string g_record;

void Add(const std::string& line) {
  std::lock_guard hold(g_mutex);
  g_record += line + "\n";
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void initializeTester(int argc, char** argv) {
  std::string line = "initializeTester(" + std::to_string(argc);
  for (int i = 0; i < argc && argv != nullptr; ++i)
    line += std::string(",") + (argv[i] != nullptr ? argv[i] : "(null)");
  Add(line + ")");
}

__attribute__((visibility("default"))) void registerHTMLView(const char* name, void* view) {
  Add(std::string("registerHTMLView(") + (name != nullptr ? name : "(null)") + "," +
      std::to_string(reinterpret_cast<uintptr_t>(view)) + ")");
}

__attribute__((visibility("default"))) void finalizeTester() {
  Add("finalizeTester");
}

// What was called so far; the text stays valid until the next call.
__attribute__((visibility("default"))) const char* testerRecord() {
  static std::string copy;
  std::lock_guard hold(g_mutex);
  copy = g_record;
  return copy.c_str();
}
}
