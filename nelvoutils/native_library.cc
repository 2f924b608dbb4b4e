/*
 * Wraps one dlopen handle, where null means that nothing is held, and keeps and logs the loader's
 * text when a load fails.
 */
#include "nelvoutils/native_library.h"

#include <dlfcn.h>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"

NativeLibrary::~NativeLibrary() {
  if (handle_)
    dlclose(handle_);
  handle_ = nullptr;
}

bool NativeLibrary::load(const std::string& path) {
  if (handle_)
    return true;
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (!handle_) {
    // Reading dlerror() clears it, so one call serves both lastError_ and the log line.
    const char* error = dlerror();
    lastError_ = error ? error : "";
    nelvo::UtilityLog(nullptr, nelvo::kLogWarn, "NativeLibrary",
                      "Unable to load library at path: %s. Error: %s", path.c_str(),
                      error ? error : "");
    return false;
  }
  lastError_.clear();
  return true;
}

void* NativeLibrary::getSymbol(const char* name) const {
  if (!handle_ || !name)
    return nullptr;
  return dlsym(handle_, name);
}

bool NativeLibrary::unload() {
  // After a failed close the handle is kept, so isLoaded() stays true.
  if (!handle_ || dlclose(handle_) != 0)
    return false;
  handle_ = nullptr;
  return true;
}
