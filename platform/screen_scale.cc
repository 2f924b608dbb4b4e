#include "platform/screen_scale.h"

#include <dlfcn.h>
#include <gdk/gdk.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

// 0 until a display has answered.
std::atomic<float> g_scale{0};

bool OnMainThread() {
  return gettid() == getpid();
}

template <typename Function>
Function* Find(void* library, const char* name) {
  return reinterpret_cast<Function*>(dlsym(library, name));
}

// GDK's answer, or 0 when GDK is not loaded or has no display.
float QueryGdk() {
  // RTLD_NOLOAD: only a GDK the process has loaded already; never load it here.
  void* gdk = dlopen("libgdk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (gdk == nullptr)
    return 0;
  float scale = 0;
  auto* defaultDisplay = Find<decltype(gdk_display_get_default)>(gdk, "gdk_display_get_default");
  auto* primary =
      Find<decltype(gdk_display_get_primary_monitor)>(gdk, "gdk_display_get_primary_monitor");
  auto* monitorAt = Find<decltype(gdk_display_get_monitor)>(gdk, "gdk_display_get_monitor");
  auto* monitorScale =
      Find<decltype(gdk_monitor_get_scale_factor)>(gdk, "gdk_monitor_get_scale_factor");
  if (defaultDisplay && primary && monitorAt && monitorScale) {
    if (GdkDisplay* display = defaultDisplay()) {
      GdkMonitor* monitor = primary(display);
      if (monitor == nullptr)
        monitor = monitorAt(display, 0);
      if (monitor != nullptr)
        scale = static_cast<float>(monitorScale(monitor));
    }
  }
  dlclose(gdk);
  return scale > 0 ? scale : 0;
}

}  // namespace

float ScreenScaleFactor() {
  float kept = g_scale.load();
  if (kept > 0)
    return kept;
  if (!OnMainThread())
    return 1;
  float scale = QueryGdk();
  if (scale <= 0)
    return 1;  // no display yet: ask again next time
  g_scale.store(scale);
  return scale;
}

}  // namespace platform
