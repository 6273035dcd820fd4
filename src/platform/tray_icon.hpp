#pragma once
// The status icon for trays that draw a picture as it is: a shape meant to be
// tinted (black with alpha) would be black on a dark panel, so it gets a dark
// body and a light outline that stand out on dark and light panels alike.
#include "platform/shell.hpp"

namespace mivra::platform {

// Width of the light outline, in pixels of the image.
inline constexpr double kTrayOutline = 2;

// `shape`: only its alpha counts. The result has the same size; the shape
// must leave kTrayOutline pixels free at its edges for the outline. Holes
// (a knocked-out tick) fill with the light colour. A shape drawn dimmed (its
// strongest alpha below 1) stays dimmed by the same factor.
RgbaImage outlinedTrayIcon(const RgbaImage& shape);

}  // namespace mivra::platform
