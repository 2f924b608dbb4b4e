/*
 * Tests the mode line parser on its own and then the whole adapter list against a made-up system
 * root. The second test writes small sysfs files and a PCI id list into a temporary folder, so the
 * outcome does not depend on the hardware of the machine that runs it.
 */
#include "platform/graphics_adapters.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host_root.h"
#include "testbed/support/test_support.h"

namespace platform {
namespace {

using testsupport::WriteFile;

TEST(GraphicsModeLineTest, WidthAndHeight) {
  struct Case {
    const char* line;
    bool parses;
    const char* width;
    const char* height;
  };
  for (const Case& c :
       {Case{"2560x1600", true, "2560", "1600"}, Case{"1920x1080i", true, "1920", "1080"},
        Case{"", false, "", ""}, Case{"x1080", false, "", ""}, Case{"1920x", false, "", ""},
        Case{"wide x 1080", false, "", ""}}) {
    // Both texts start empty for each case, so the empty results expected of refused lines also
    // show that the parser leaves its outputs alone on failure.
    std::string width, height;
    EXPECT_EQ(ParseModeLine(c.line, width, height), c.parses) << c.line;
    EXPECT_EQ(width, c.width) << c.line;
    EXPECT_EQ(height, c.height) << c.line;
  }
}

// Points the root at a temporary folder for the length of one test. The folder is a member, so it
// outlives both SetUp and TearDown, and GoogleTest builds a new fixture for every test.
class GraphicsAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRootForTesting(root_.path()); }
  void TearDown() override { SetRootForTesting(""); }
  void Write(const std::string& relative, const std::string& contents) {
    WriteFile(root_ / relative, contents);
  }

  testsupport::TempDir root_;
};

TEST_F(GraphicsAdaptersTest, CardsWithTheirConnectedDisplays) {
  // Nothing has been written yet, so the DRM folder is absent, which must give an empty list and
  // not an error.
  EXPECT_TRUE(GraphicsAdapters().empty());

  const std::string drm = "sys/class/drm/";
  Write(drm + "card0/device/vendor", "0x8086\n");
  // The upper-case digits are deliberate input: the list below has "3e9b", so the model is found
  // only if the id is lowered first.
  Write(drm + "card0/device/device", "0x3E9B\n");
  Write(drm + "card0/device/boot_vga", "0\n");
  Write(drm + "card10/device/vendor", "0x1002\n");
  Write(drm + "card10/device/device", "0x7340\n");
  // The boot device is the second card by number, which tells "the boot device's display" apart
  // from "the first card's display".
  Write(drm + "card10/device/boot_vga", "1\n");
  Write(drm + "card10/device/mem_info_vram_total", "4278190080\n");
  Write(drm + "card10-DP-1/status", "connected\n");
  Write(drm + "card10-DP-1/modes", "2560x1600\n1920x1080\n");
  // A disconnected connector lies between two connected ones by name and must be left out, hence
  // two displays below.
  Write(drm + "card10-DP-2/status", "disconnected\n");
  Write(drm + "card10-HDMI-A-1/status", "connected\n");
  // An empty list of modes: the display still counts as connected, but has no width or height.
  Write(drm + "card10-HDMI-A-1/modes", "");
  // A render node is neither a card nor a connector, so it must not add an adapter.
  Write(drm + "renderD128/dev", "226:128\n");
  // The list holds a comment, two vendors and a doubly indented subsystem line, so the lookup has
  // to skip lines, change sections and tell the two depths of indentation apart.
  Write("usr/share/misc/pci.ids",
        "# comment\n"
        "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
        "\t7340  Navi 14 [Radeon RX 5500/5500M / Pro 5500M]\n"
        "\t\t1002 0b0c  Some subsystem\n"
        "8086  Intel Corporation\n"
        "\t3e9b  CoffeeLake-H GT2 [UHD Graphics 630]\n");

  std::vector<GraphicsAdapter> adapters = GraphicsAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].card, "card0");
  EXPECT_EQ(adapters[0].model, "CoffeeLake-H GT2 [UHD Graphics 630]");
  EXPECT_FALSE(adapters[0].vramBytes.has_value());
  EXPECT_TRUE(adapters[0].displays.empty());

  const GraphicsAdapter& boot = adapters[1];
  EXPECT_EQ(boot.card, "card10");
  EXPECT_EQ(boot.model, "Navi 14 [Radeon RX 5500/5500M / Pro 5500M]");
  EXPECT_EQ(boot.vramBytes, 4278190080u);
  ASSERT_EQ(boot.displays.size(), 2u);
  EXPECT_EQ(boot.displays[0].connector, "card10-DP-1");
  EXPECT_TRUE(boot.displays[0].primary);
  EXPECT_EQ(boot.displays[0].width, "2560");
  EXPECT_EQ(boot.displays[0].height, "1600");
  EXPECT_EQ(boot.displays[1].connector, "card10-HDMI-A-1");
  EXPECT_FALSE(boot.displays[1].primary);
  EXPECT_EQ(boot.displays[1].width, "");
}

}  // namespace
}  // namespace platform
