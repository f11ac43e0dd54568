// Decoding the compiled-in application icon with gdk-pixbuf.
#include "config/icon.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "src/log.hpp"

namespace qv {

// Generated from icons/128x128.png by config/embed_file.cmake.
extern const std::uint8_t kDefaultIconPng[];
extern const std::size_t kDefaultIconPngSize;

namespace {

// Side used when the system metric is 0 or negative, so icon_extent(0) yields 32, the size
// load_default_window_icon asks for.
constexpr std::uint32_t kFallbackIconExtent = 32;

// Deleter that drops one GObject reference, so the loader and the pixbufs below are released on
// every early return.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, ObjectUnref>;
using PixbufPtr = std::unique_ptr<GdkPixbuf, ObjectUnref>;

// Rows the decoder reported as filled. A decoder that meets the end of its data early
// may still hand out an image; only the rows it filled are real.
struct RowsSeen {
  // Each pair is one area-updated report turned into a half-open row range: a report with y 16 and
  // height 8 adds [16, 24).
  std::vector<std::pair<int, int>> spans;  // [first, end)

  // Handler with the area-updated signature. Only y and height are kept, the horizontal extent is
  // ignored, and self is the RowsSeen passed at connect time.
  static void on_update(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer self) {
    static_cast<RowsSeen*>(self)->spans.emplace_back(y, y + height);
  }

  // Sorts the ranges by start and extends the covered prefix from row 0, where a range starting
  // past it is a gap. With height 128, {[0,64),[64,128)} covers, while {[0,64),[96,128)} fails at
  // 96 > 64.
  bool cover(int height) {
    std::sort(spans.begin(), spans.end());
    int covered = 0;
    for (const auto& [first, end] : spans) {
      if (first > covered) return false;
      covered = std::max(covered, end);
    }
    return covered >= height;
  }
};

// Takes ownership of error. It frees the error and returns its message, or fallback when there is
// no error or no message.
std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::uint32_t icon_extent(int metric) {
  return metric > 0 ? static_cast<std::uint32_t>(metric) : kFallbackIconExtent;
}

fw::Result<fw::Image> decode_icon(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  // Sides are bounded to 1..4096, so the buffer below is at most 4096 × 4096 × 4 = 67,108,864
  // bytes and each side fits the int that gdk-pixbuf takes.
  if (width == 0 || height == 0 || width > 4096 || height > 4096)
    return fw::fail("invalid icon size " + std::to_string(width) + "x" + std::to_string(height));
  if (bytes.empty()) return fw::fail("the icon data is empty");

  RowsSeen rows;  // outlives the loader that reports to it
  LoaderPtr loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(&RowsSeen::on_update), &rows);
  GError* error = nullptr;
  // The whole buffer goes to the loader in one write, and the format is detected from the bytes
  // themselves.
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error)) {
    // A loader must be closed even after a failed write.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fw::fail(take_message(error, "the icon data cannot be read"));
  }
  // Close is where a stream that stops early is reported, so its error decides the incomplete
  // case.
  if (!gdk_pixbuf_loader_close(loader.get(), &error))
    return fw::fail(take_message(error, "the icon data is incomplete"));

  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return fw::fail("the icon data holds no image");
  // Rows are checked against the decoded height, before any scaling.
  if (!rows.cover(gdk_pixbuf_get_height(decoded))) return fw::fail("the icon data ends before the image does");
  // Only 8-bit RGB passes, so the pixbuf made by add_alpha has 8-bit samples.
  if (gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(decoded) != 8)
    return fw::fail("the icon is not 8-bit RGB");

  // add_alpha returns a new pixbuf owned by rgba. With substitute_color FALSE, an image lacking
  // alpha gets a fully opaque channel, while decoded stays owned by the loader.
  PixbufPtr rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fw::fail("the icon cannot be converted to RGBA");
  // Scales only when the decoded size differs from the request. A 128×128 image asked for at 32×32
  // is resampled with the HYPER filter, and the scaled pixbuf replaces rgba.
  if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get())) != width ||
      static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get())) != height) {
    PixbufPtr scaled(gdk_pixbuf_scale_simple(rgba.get(), static_cast<int>(width), static_cast<int>(height),
                                             GDK_INTERP_HYPER));
    if (!scaled) return fw::fail("the icon cannot be scaled");
    rgba = std::move(scaled);
  }
  // Checked on whichever pixbuf rgba now holds, scaled or not.
  if (gdk_pixbuf_get_n_channels(rgba.get()) != 4) return fw::fail("the icon has no alpha channel");

  fw::Image image;
  image.width = width;
  image.height = height;
  // Tightly packed at four bytes per pixel and computed in size_t, so 32×32 gives 4096 bytes.
  image.rgba.resize(std::size_t{width} * height * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const std::size_t row_bytes = std::size_t{width} * 4;
  // The last row of a pixbuf may be shorter than the stride: copy row by row.
  for (std::size_t y = 0; y < height; ++y)
    std::memcpy(image.rgba.data() + y * row_bytes, pixels + y * stride, row_bytes);
  return image;
}

std::span<const std::uint8_t> default_icon_png() { return {kDefaultIconPng, kDefaultIconPngSize}; }

// Always decodes at the fallback extent from icon_extent(0), 32 × 32. A decode failure is logged
// and becomes an empty optional instead of being passed on.
std::optional<fw::Image> load_default_window_icon(std::span<const std::uint8_t> bytes) {
  const std::uint32_t extent = icon_extent(0);
  auto icon = decode_icon(bytes, extent, extent);
  if (!icon) {
    log::lib().warn("failed to load the default window icon from the application icon resource: {}", icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace qv
