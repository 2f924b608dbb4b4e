#include "core/window_library.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "nelvoutils/native_library.h"
#include "platform/executable_path.h"
#include "ui/windowed_parts.h"

namespace WindowLibrary {
namespace {

std::mutex g_loading;
std::atomic<const WindowedParts*> g_parts{nullptr};

}  // namespace

const WindowedParts* Load(std::string& reason) {
  std::lock_guard hold(g_loading);
  if (const WindowedParts* parts = g_parts.load())
    return parts;
  // Beside the executable that runs, never from a search path: Contents/MacOS/../Frameworks.
  const std::filesystem::path path =
      std::filesystem::path(platform::ExecutablePath()).parent_path().parent_path() / "Frameworks" /
      kWindowedPartsLibrary;
  // Kept until the process ends: the window's objects and their code must
  // outlive every caller.
  static NativeLibrary* library = new NativeLibrary();
  if (!library->load(path.string())) {
    reason = path.string() + ": " + library->lastError();
    return nullptr;
  }
  using Entry = const WindowedParts* (*)();
  auto entry = reinterpret_cast<Entry>(library->getSymbol(kWindowedPartsEntry));
  const WindowedParts* parts = entry != nullptr ? entry() : nullptr;
  if (parts == nullptr) {
    reason = path.string() + ": no " + kWindowedPartsEntry;
    return nullptr;
  }
  g_parts.store(parts);
  return parts;
}

const WindowedParts* Loaded() {
  return g_parts.load();
}

}  // namespace WindowLibrary
