/*
 * Paints a square tile with cairo, an icon with a progress bar over its bottom edge, and copies
 * the pixels into a TileImage that outlives the cairo surface. The icon is drawn first because the
 * bar replaces what lies under it.
 */
#include "platform/web_view/progress_tile.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace platform::web {
namespace {

// Alpha is the top byte: 0xff3366cc becomes red 0.2, green 0.4, blue 0.8, fully opaque.
void SetColour(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                        (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0);
}

void PaintIcon(cairo_t* cr, const std::string& iconPath, int size) {
  if (iconPath.empty())
    return;
  // On failure cairo returns a surface in an error state rather than null, so the status is
  // checked before drawing and the surface can be destroyed either way.
  cairo_surface_t* icon = cairo_image_surface_create_from_png(iconPath.c_str());
  const int width = cairo_image_surface_get_width(icon);
  const int height = cairo_image_surface_get_height(icon);
  if (cairo_surface_status(icon) == CAIRO_STATUS_SUCCESS && width > 0 && height > 0) {
    cairo_save(cr);
    // Each axis has its own factor, so an icon that is not square is stretched to fill the tile.
    cairo_scale(cr, static_cast<double>(size) / width, static_cast<double>(size) / height);
    cairo_set_source_surface(cr, icon, 0, 0);
    // The edges keep the icon's own pixels rather than fading into nothing.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(icon);
}

}  // namespace

uint32_t TileImage::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height)
    return 0;
  uint32_t word;
  // Rows are `stride` bytes apart, which may exceed four times the width. Copying the bytes avoids
  // depending on the buffer's alignment.
  std::memcpy(&word, pixels.data() + static_cast<size_t>(y) * stride + x * 4, sizeof word);
  return word;
}

TileImage DrawProgressTile(const std::string& iconPath, uint64_t value, uint64_t maximum,
                           int size) {
  TileImage tile;
  if (size <= 0)
    return tile;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  PaintIcon(cr, iconPath, size);

  // Whole pixels only: the bar's edge falls on a column, as the filled width
  // is a whole number.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const int barHeight = size < kProgressBarHeight ? size : kProgressBarHeight;
  const double share =
      maximum == 0 ? 0.0 : static_cast<double>(value) / static_cast<double>(maximum);
  // For size 64, 1 of 3 gives 21.33 and fills 21 columns; 5 of 4 gives 80, which is cut to 64.
  int filled = static_cast<int>(std::floor(share * size));
  filled = filled < 0 ? 0 : (filled > size ? size : filled);
  // Replaces the icon's pixels instead of blending, so the icon does not show through the bar.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  SetColour(cr, kProgressFilledColour);
  cairo_rectangle(cr, 0, size - barHeight, filled, barHeight);
  cairo_fill(cr);
  SetColour(cr, kProgressEmptyColour);
  cairo_rectangle(cr, filled, size - barHeight, size - filled, barHeight);
  cairo_fill(cr);
  cairo_destroy(cr);

  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  tile.width = size;
  tile.height = size;
  tile.stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  // Copied now, as the data belongs to the surface destroyed next.
  tile.pixels.assign(data, data + static_cast<size_t>(tile.stride) * size);
  cairo_surface_destroy(surface);
  return tile;
}

}  // namespace platform::web
