#pragma once
// Two coordinate spaces meet in the macOS backend. Accessibility, Core
// Graphics events and the portable core speak global top-left coordinates
// (origin at the primary display's top-left corner, y downward); AppKit
// windows and screens speak bottom-left coordinates (origin at the primary
// display's bottom-left corner, y upward). Both share the primary display's
// corner, so one number, that display's height, converts between them on
// every screen, including screens above, below or left of the primary one.
#include <cstddef>
#include <optional>
#include <span>

#include "platform/bubble_panel.hpp"
#include "platform/geometry.hpp"

namespace mivra::platform::macos {

// The primary display's height: the screen whose bottom-left origin is
// (0, 0) (AppKit lists it first, but the list order is not relied on);
// the first screen when none sits at the origin; 0 without screens.
double primaryHeight(std::span<const Rect> screens);

// A point between the spaces; the conversion is its own inverse.
Point flipPoint(Point p, double primaryHeight);
// A rectangle between the spaces: (x, y) moves between its top-left and its
// bottom-left corner. Its own inverse as well.
Rect flipRect(const Rect& r, double primaryHeight);

// The first screen (bottom-left space) holding `p`, left and bottom edges
// inside, right and top edges outside; nullopt when none does.
std::optional<std::size_t> screenContaining(std::span<const Rect> screens, Point p);

// Origin that centres a window of `size` on `visible` (the screen minus menu
// bar and Dock). A window larger than the area gets an origin below/left of it.
Point centeredOrigin(const Rect& visible, Size size);

// The bubble's monitors as AppKit lists them ([NSScreen screens]: frame,
// visibleFrame, backingScaleFactor, the screen with the menu bar first).
// Both global spaces are anchored to that first screen's corner, so its
// height is the flip constant for every screen, whichever has the key window.
Screens appKitScreens(std::span<const Screen> screens);

}  // namespace mivra::platform::macos
