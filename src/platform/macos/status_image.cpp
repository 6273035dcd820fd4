/*
 * Checks an image's size against its buffer, then copies it with the colour channels scaled by
 * alpha, which itself stays as it was.
 */
#include "platform/macos/status_image.hpp"

namespace mivra::platform::macos {

std::optional<BitmapPixels> templateBitmap(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    // Widened before multiplying, so large dimensions do not overflow int.
    const auto expected = static_cast<std::size_t>(image.width) *
                          static_cast<std::size_t>(image.height) * 4;
    if (image.pixels.size() != expected) return std::nullopt;
    BitmapPixels out;
    out.width = image.width;
    out.height = image.height;
    out.points = {image.width / 2.0, image.height / 2.0};
    out.rgba = image.pixels;
    for (std::size_t i = 0; i < expected; i += 4) {
        const unsigned a = out.rgba[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25727 / 255 =
            // 100. Alpha 255 leaves the colour unchanged, alpha 0 makes it 0.
            out.rgba[i + c] = static_cast<std::uint8_t>((out.rgba[i + c] * a + 127) / 255);
        }
    }
    return out;
}

}  // namespace mivra::platform::macos
