/*
 * Pure arithmetic between the top-left and bottom-left spaces, plus the screen lookups that feed
 * it. The height passed to both flips has to come from the same screen layout as the coordinates.
 */
#include "platform/macos/screen_space.hpp"

namespace mivra::platform::macos {

double primaryHeight(std::span<const Rect> screens) {
    for (const Rect& s : screens) {
        if (s.x == 0 && s.y == 0) return s.height;
    }
    return screens.empty() ? 0 : screens.front().height;
}

Point flipPoint(Point p, double primaryHeight) { return {p.x, primaryHeight - p.y}; }

Rect flipRect(const Rect& r, double primaryHeight) {
    // The height is subtracted too because the anchoring corner changes: with a primary height of
    // 900, y 100 and height 50 give 750, and 750 gives 100 again.
    return {r.x, primaryHeight - r.y - r.height, r.width, r.height};
}

std::optional<std::size_t> screenContaining(std::span<const Rect> screens, Point p) {
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const Rect& s = screens[i];
        // Half-open edges give a point on the border of two adjacent screens to just one of them.
        if (p.x >= s.x && p.x < s.x + s.width && p.y >= s.y && p.y < s.y + s.height) return i;
    }
    return std::nullopt;
}

Point centeredOrigin(const Rect& visible, Size size) {
    return {visible.x + (visible.width - size.width) * 0.5,
            visible.y + (visible.height - size.height) * 0.5};
}

Screens appKitScreens(std::span<const Screen> screens) {
    Screens out;
    if (screens.empty()) return out;
    const Rect& first = screens.front().frame;
    // The first frame's upper edge, which equals its height when its origin is (0, 0).
    out.top = first.y + first.height;
    out.list.assign(screens.begin(), screens.end());
    return out;
}

}  // namespace mivra::platform::macos
