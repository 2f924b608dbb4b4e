/*
 * Feeds the query shell scripts that play the probe, then the built probe itself. The scripts
 * cover parsing and a program that hangs. The last test needs a machine where the built probe
 * finds at least one renderer.
 */
#include "platform/opengl_renderers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testbed/support/build_paths.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

TEST(OpenGLRenderersTest, ProbeLinesBecomeRenderers) {
  testsupport::TempDir dir;
  const std::string probe = dir / "probe";
  // The doubled backslashes leave \t and \n to the shell's printf. Of the four lines, "not a line"
  // has no tab and "x" is no number, so two remain.
  testsupport::WriteFile(probe,
                         "#!/bin/sh\nprintf '2\\tOld Renderer\\nnot a line\\n"
                         "4\\tNew Renderer (Core)\\nx\\tBad\\n'\n");
  chmod(probe.c_str(), 0755);
  std::vector<OpenGLRenderer> renderers = QueryOpenGLRenderers(probe, std::chrono::seconds(10));
  ASSERT_EQ(renderers.size(), 2u);
  EXPECT_EQ(renderers[0].majorVersion, 2);
  EXPECT_EQ(renderers[0].name, "Old Renderer");
  EXPECT_EQ(renderers[1].majorVersion, 4);
  EXPECT_EQ(renderers[1].name, "New Renderer (Core)");

  EXPECT_TRUE(QueryOpenGLRenderers(dir / "missing", std::chrono::seconds(10)).empty());
}

TEST(OpenGLRenderersTest, HungProbeIsStoppedAtTheLimit) {
  testsupport::TempDir dir;
  const std::string probe = dir / "probe";
  // The line printed before the sleep is valid, so an empty result shows that early output is
  // discarded.
  testsupport::WriteFile(probe, "#!/bin/sh\nprintf '4\\tEarly\\n'\nexec sleep 30\n");
  chmod(probe.c_str(), 0755);
  Timing::SetScaleForTesting(0.01);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(QueryOpenGLRenderers(probe, std::chrono::seconds(30)).empty());
  // The bound lies well under both the 30 s limit and the 30 s sleep, so neither was waited out in
  // full.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(OpenGLRenderersTest, TheProbeFindsTheSoftwareRendererAtLeast) {
  std::vector<OpenGLRenderer> renderers =
      QueryOpenGLRenderers(build_paths::kRendererProbe, std::chrono::seconds(30));
  ASSERT_FALSE(renderers.empty());
  for (const OpenGLRenderer& renderer : renderers) {
    EXPECT_GE(renderer.majorVersion, 1);
    EXPECT_FALSE(renderer.name.empty());
  }
}

}  // namespace
}  // namespace platform
