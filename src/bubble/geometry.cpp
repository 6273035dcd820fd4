#include "bubble/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace mivra::bubble {

Size labelSize(double measuredWidth, double measuredHeight) {
    return {measuredWidth, std::ceil(measuredHeight)};
}

PanelMetrics sizePanel(Size upper, std::optional<Size> lower) {
    PanelMetrics m;
    m.upper = upper;
    m.lowerShown = lower.has_value();
    m.lower = lower.value_or(Size{});

    double needed = upper.width + kExtraWidth;
    double gap = 0;  // G: the lower row and the gap above it
    if (m.lowerShown) {
        needed = std::max(needed, m.lower.width + kExtraWidth);
        gap = m.lower.height + kRowGap;
    }
    m.width = std::clamp(needed, kMinPanelWidth, kMaxPanelWidth);
    m.height = upper.height + gap + kExtraHeight;
    m.upperOrigin = {kLeftMargin, kBottomBar + gap};
    m.lowerOrigin = {kLeftMargin, kBottomBar};
    return m;
}

Point placePanel(const Frame& screen, const Frame& focused, Size panel) {
    const double top = screen.y + screen.height;
    const double right = screen.x + screen.width;
    const double p = panel.width;
    const double q = panel.height;

    double x = focused.x;
    if (x + p > right - kScreenMargin) x = right - p - kScreenMargin;

    // Preferred: the panel's bottom edge 8 points above the element's top.
    double y = flipY(focused.y, top) + kElementDistance;
    if (y + q > top - kScreenMargin) {
        // Fallback: the panel's top edge 8 points below the element's bottom.
        y = flipY(focused.y + focused.height, top) - kElementDistance - q;
    }
    return {std::max(x, kScreenMargin), std::max(y, kScreenMargin)};
}

namespace {

bool onScreen(const Frame& screen, const Frame& box) {
    // Without a screen frame nothing can be checked; placePanel copes alone.
    if (!(screen.width > 0 && screen.height > 0)) return true;
    const double top = screen.y + screen.height;
    // The screen in the top-left space: y from flipY(top) to flipY(screen.y).
    return box.x >= screen.x && box.x + box.width <= screen.x + screen.width &&
           box.y >= flipY(top, top) && box.y + box.height <= flipY(screen.y, top);
}

bool realBox(const Frame& box) {
    for (double v : {box.x, box.y, box.width, box.height}) {
        if (!std::isfinite(v)) return false;
    }
    return box.height > 0 && box.width >= 0;
}

}  // namespace

Frame anchorFrame(const Frame& screen, const Anchor& anchor) {
    const Frame& element = anchor.element;
    const bool noFrame = !(element.width > 0 && element.height > 0);
    if (!anchor.text || !(noFrame || element.height > kTallLines * kLineHeight)) return element;
    const Frame& text = *anchor.text;
    if (!realBox(text) || !onScreen(screen, text)) return element;
    return text;
}

Point placeBeside(const Frame& screen, const Anchor& anchor, Size panel) {
    const Frame target = anchorFrame(screen, anchor);
    Point at = placePanel(screen, target, panel);
    if (target == anchor.element) return at;

    // Bottom-left edges of the text and of the panel.
    const double top = screen.y + screen.height;
    const double textTop = flipY(target.y, top);
    const double textBottom = flipY(target.y + target.height, top);
    const bool covers = at.y < textTop && at.y + panel.height > textBottom;
    if (covers && top - textTop > textBottom - screen.y) {
        at.y = std::max(top - kScreenMargin - panel.height, kScreenMargin);
    }
    return at;
}

}  // namespace mivra::bubble
