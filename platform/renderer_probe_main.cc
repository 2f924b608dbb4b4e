// The renderer probe: prints one line per OpenGL renderer of the machine, the
// major version of OpenGL it offers, a tab and its name. Graphics drivers are
// loaded here, never in the installer's own process.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void Describe(EGLDisplay display) {
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return;
  if (eglBindAPI(EGL_OPENGL_API)) {
    EGLConfig config = nullptr;
    EGLint count = 0;
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    if (!eglChooseConfig(display, wanted, &config, 1, &count) || count == 0)
      config = nullptr;  // a context without a configuration, where the driver allows it
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (version != nullptr)
          std::printf("%ld\t%s\n", std::strtol(version, nullptr, 10), renderer ? renderer : "");
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
}

}  // namespace

int main() {
  auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  if (platformDisplay == nullptr)
    return 1;
  EGLint count = 0;
  std::vector<EGLDeviceEXT> devices(16);
  if (queryDevices != nullptr &&
      queryDevices(static_cast<EGLint>(devices.size()), devices.data(), &count) && count > 0) {
    for (EGLint i = 0; i < count; ++i)
      Describe(platformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr));
  } else {
    Describe(platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
  }
  return 0;
}
