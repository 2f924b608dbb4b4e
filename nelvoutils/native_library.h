#pragma once

#include <string>

// One dynamically loaded library, owned: it is closed when the object goes.
// No lock: each owner uses its own instance. Symbol addresses stay valid
// until the library is closed.
class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Opens the library with every symbol resolved now. While one is held the
  // call answers true and ignores the path (unload first to switch).
  bool load(const std::string& path);
  // The named symbol's address, or null.
  void* getSymbol(const char* name) const;
  bool isLoaded() const { return handle_ != nullptr; }
  // The loader's text of the last failed load; empty after a load that
  // succeeded.
  const std::string& lastError() const { return lastError_; }
  // False when nothing is held or the close fails (the library then stays held).
  bool unload();

 private:
  void* handle_ = nullptr;
  std::string lastError_;
};
