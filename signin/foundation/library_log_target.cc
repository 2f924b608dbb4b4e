#include "signin/foundation/library_log_target.h"

#include <mutex>

#include "signin/foundation/signin_log_target_default.h"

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
  auto target = std::make_unique<LogTargetDefault>("KVL");
  target->LoadLogControlConfig(30, controlName);
  // A target whose file cannot be set up stays disabled: it will not open, so
  // it is never registered.
  target->SetLogFile(fileName, "");
  return target;
}

}  // namespace talvo::kvl::internal
