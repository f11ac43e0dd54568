// The default window icon: the compiled-in application icon decoded into RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fw/types.hpp"

namespace qv {

// The side of the default window icon for a system icon metric: the metric itself, or
// 32 when the system gives 0 or less. Linux has no such metric, so we pass 0.
std::uint32_t icon_extent(int metric);

// PNG (or any format gdk-pixbuf reads) into an RGBA image scaled to width × height; an
// image without alpha comes out opaque. The error text is the decoder's.
fw::Result<fw::Image> decode_icon(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

// The application icon compiled into the executable.
std::span<const std::uint8_t> default_icon_png();

// `bytes` decoded at the default size, or nothing after a warning on the
// quorvel_desktop_lib logger.
std::optional<fw::Image> load_default_window_icon(std::span<const std::uint8_t> bytes);

}  // namespace qv
