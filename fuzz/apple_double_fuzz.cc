// AppleDouble companions ("._name") inside downloaded archives, unpacked onto
// a file as extended attributes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/apple_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemoryFile source(data, size);
  // A fresh target each time, on the scratch folder's file system (which may
  // or may not keep user attributes: both paths are the reader's).
  static const uint8_t kEmpty = 0;
  const std::string path = fuzz::ScratchFile("target", &kEmpty, 0);
  const int target = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (target < 0)
    std::abort();
  std::string error;
  platform::UnpackAppleDouble(source.fd(), target, error);
  close(target);
  unlink(path.c_str());
  return 0;
}
