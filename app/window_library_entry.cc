// The one entry point of the windowed run's library (ui/windowed_parts.h).
#include "ui/windowed_parts.h"

extern "C" __attribute__((visibility("default"))) const WindowedParts* VandryWindowedParts() {
  return &TheWindowedParts();
}
