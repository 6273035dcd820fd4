#pragma once
// The status item's template image as AppKit's bitmap wants it: RGBA with
// the colour premultiplied by alpha (NSBitmapImageRep's default format),
// shown at half its pixel size so that it is sharp on Retina menu bars.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/shell.hpp"

namespace mivra::platform::macos {

struct BitmapPixels {
    int width = 0;
    int height = 0;
    Size points;                      // the image's size in points
    std::vector<std::uint8_t> rgba;   // premultiplied, rows top to bottom
};

// nullopt for an empty image or one whose pixel buffer does not match its
// size (AppKit would read past it).
std::optional<BitmapPixels> templateBitmap(const RgbaImage& image);

}  // namespace mivra::platform::macos
