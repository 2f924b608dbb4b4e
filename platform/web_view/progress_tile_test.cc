/*
 * Draws tiles at the default size and reads their pixels back to pin down how the bar is rounded,
 * clamped and laid over the icon. Counting the colours along a row checks the bar's width, while
 * single pixels just above it check that the bar keeps to its own rows. The icon for the second
 * test is made on the spot with cairo.
 */
#include "platform/web_view/progress_tile.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "testbed/support/test_support.h"

namespace platform::web {
namespace {

// The bar's columns by colour along one of its rows.
struct BarCount {
  int green = 0, black = 0, other = 0;
};
// Each column lands in exactly one count, so the three add up to the tile's width.
BarCount CountRow(const TileImage& tile, int y) {
  BarCount count;
  for (int x = 0; x < tile.width; ++x) {
    const uint32_t pixel = tile.pixel(x, y);
    (pixel == kProgressFilledColour  ? count.green
     : pixel == kProgressEmptyColour ? count.black
                                     : count.other)++;
  }
  return count;
}

TEST(ProgressTileTest, TheBarFillsItsShareOfTheTileInWholePixels) {
  struct Case {
    uint64_t value, maximum;
    // Expected columns are rounded down: 99 of 100 is 126.72, so 126, and 1 of 100 is 1.28, so 1.
    int green;
  } cases[] = {{50, 100, 64},  {1, 100, 1},     {0, 100, 0}, {100, 100, 128},
               {99, 100, 126}, {250, 100, 128}, {5, 0, 0}};
  for (const Case& c : cases) {
    const TileImage tile = DrawProgressTile("", c.value, c.maximum);
    ASSERT_EQ(tile.width, 128);
    ASSERT_EQ(tile.height, 128);
    // The bar's first and last rows, 118 and 127.
    for (int y : {128 - kProgressBarHeight, 127}) {
      const BarCount row = CountRow(tile, y);
      EXPECT_EQ(row.green, c.green) << c.value << " of " << c.maximum;
      EXPECT_EQ(row.black, 128 - c.green) << c.value << " of " << c.maximum;
      EXPECT_EQ(row.other, 0);
    }
    // Above the bar, the (here missing) icon: nothing drawn.
    EXPECT_EQ(tile.pixel(0, 127 - kProgressBarHeight), 0u);
  }
}

TEST(ProgressTileTest, TheIconIsScaledOntoTheTileUnderTheBar) {
  testsupport::TempDir folder;
  const std::string icon = folder / "icon.png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, icon.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);

  const TileImage tile = DrawProgressTile(icon, 50, 100);
  EXPECT_EQ(tile.pixel(0, 0), 0xff0000ffu);
  // The last column of row 117, directly above the bar: the icon reaches the right edge uncovered.
  EXPECT_EQ(tile.pixel(127, 127 - kProgressBarHeight), 0xff0000ffu);
  EXPECT_EQ(CountRow(tile, 127).green, 64);
  // A path without a PNG draws the bar alone.
  EXPECT_EQ(DrawProgressTile(folder / "missing.png", 50, 100).pixel(0, 0), 0u);
}

}  // namespace
}  // namespace platform::web
