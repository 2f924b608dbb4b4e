#pragma once

#include <string>
#include <vector>

#include "platform/timing.h"

namespace platform {

struct OpenGLRenderer {
  long majorVersion = 0;
  std::string name;
};

// The renderer probe program installed beside the executable.
std::string DefaultRendererProbePath();

// The machine's OpenGL renderers, as the renderer probe at `probePath` finds
// them in a process of its own (graphics drivers never load into the caller),
// waiting at most `limit` for it. Empty when it cannot tell. Safe from any
// thread.
std::vector<OpenGLRenderer> QueryOpenGLRenderers(const std::string& probePath,
                                                 Timing::Nominal limit);

}  // namespace platform
