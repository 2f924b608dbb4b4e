#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The progress tile that stands for the dock tile's progress bar: a square
// image, the application's icon with a bar along its bottom edge, which the
// window shows as its icon. Drawn in memory (no display needed).
namespace platform::web {

// Pixels as 32-bit native-endian ARGB words with premultiplied alpha, rows
// top to bottom, `stride` bytes apart.
struct TileImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pixels;

  // The pixel at (x, y) from the top-left, as 0xAARRGGBB.
  uint32_t pixel(int x, int y) const;
};

inline constexpr int kProgressTileSize = 128;
inline constexpr int kProgressBarHeight = 10;
inline constexpr uint32_t kProgressFilledColour = 0xff00ff00;  // green
inline constexpr uint32_t kProgressEmptyColour = 0xff000000;   // black

// A `size` × `size` tile: the PNG icon at `iconPath` scaled onto it (nothing
// when the path is empty or no PNG is there), then the bar over its bottom
// `kProgressBarHeight` rows: the first floor(value ÷ maximum × size) columns
// green, the rest black. A value above the maximum fills the bar; a maximum
// of 0 leaves it black.
TileImage DrawProgressTile(const std::string& iconPath, uint64_t value, uint64_t maximum,
                           int size = kProgressTileSize);

}  // namespace platform::web
