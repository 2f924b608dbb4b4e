#pragma once

#include <optional>
#include <string>

#include "core/qfx_interface.h"
#include "nelvoutils/native_library.h"
#include "platform/sealed_file.h"

// The package-install library, loaded only once its signature holds, and
// from the very bytes that were checked: the file is copied once into a
// sealed copy, the copy's signature and publisher are checked, and the copy
// itself is loaded. Changing the file afterwards changes nothing loaded.
class QFXLibrary {
 public:
  enum class LoadResult {
    kLoaded,
    kNoChain,     // unsigned, tampered, not anchored, not for code signing, unreadable
    kNotMaker,    // a valid chain that does not name the maker
    kLoadFailed,  // verified, but the loader refused it
  };

  // "TalvoQFX.dylib"
  static const char* const kFileName;

  QFXLibrary() = default;
  ~QFXLibrary();
  QFXLibrary(const QFXLibrary&) = delete;
  QFXLibrary& operator=(const QFXLibrary&) = delete;

  // Checks and loads the library at `path`; `chain` receives the chain read
  // (empty when none). While a library is held the call answers kLoaded and
  // keeps it.
  LoadResult load(const std::string& path, std::string& chain);
  bool isLoaded() const { return library_.isLoaded(); }
  // Closes the library; false when none is held or it cannot be closed.
  bool unload();

  // The library's function of that name and type, or null.
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(library_.getSymbol(name));
  }

 private:
  void release();

  std::optional<platform::SealedFile> copy_;
  NativeLibrary library_;
};

// The machine copy of the library: known folder 35, "Core", "TalvoQFX.dylib".
std::string MachineQFXLibraryPath();

// The installed desktop client's executable: known folder 37, "TVD",
// "Vandry.app/Contents/MacOS/Vandry"; empty when the folder is unknown.
std::string InstalledClientExecutablePath();
// Whether that executable is there: a regular file its owner may run.
bool IsInstalledClientThere();

// The installed desktop client's version, read through the machine copy of
// the library (checked like any other): load, make a handle on the
// installation root (known folder 37), read the installed packages, free the
// handle, unload. False without a version.
bool getInstalledApplicationVersion(std::string& version);
