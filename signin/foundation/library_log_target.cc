#include "signin/foundation/library_log_target.h"

#include <mutex>

namespace talvo::kvl::internal {
namespace {

std::mutex& MakerMutex() {
  static std::mutex mutex;
  return mutex;
}

LibraryLogTargetMaker& Maker() {
  static LibraryLogTargetMaker maker;
  return maker;
}

}  // namespace

void SetLibraryLogTargetMakerForTesting(LibraryLogTargetMaker maker) {
  std::lock_guard lock(MakerMutex());
  Maker() = std::move(maker);
}

std::unique_ptr<LogTargetBase> MakeLibraryLogTarget(const std::string& controlName,
                                                    const std::string& fileName) {
  LibraryLogTargetMaker maker;
  {
    std::lock_guard lock(MakerMutex());
    maker = Maker();
  }
  if (maker)
    return maker(controlName, fileName);
  return nullptr;
}

}  // namespace talvo::kvl::internal
