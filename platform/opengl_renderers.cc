/*
 * Runs a helper program and turns each well-formed line of its output, a number, a tab and a name,
 * into one renderer.
 */
#include "platform/opengl_renderers.h"

#include <charconv>
#include <sstream>

#include "platform/helper_process.h"

namespace platform {

std::string DefaultRendererProbePath() {
  return HelperBesideExecutable("vandry-renderer-probe");
}

std::vector<OpenGLRenderer> QueryOpenGLRenderers(const std::string& probePath,
                                                 Timing::Nominal limit) {
  std::vector<OpenGLRenderer> renderers;
  HelperRun run = RunHelperProcess(probePath, "", limit, 64 * 1024);
  // Lines printed by a run that did not finish are dropped too.
  if (run.status != HelperRun::Status::kFinished)
    return renderers;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    OpenGLRenderer renderer;
    auto [end, error] =
        std::from_chars(line.data(), line.data() + line.size(), renderer.majorVersion);
    // The number must reach right up to the first tab: "4\tX" passes, "4.1\tX" stops at the "."
    // and is skipped.
    if (tab == std::string::npos || error != std::errc() || end != line.data() + tab)
      continue;
    renderer.name = line.substr(tab + 1);
    renderers.push_back(std::move(renderer));
  }
  return renderers;
}

}  // namespace platform
