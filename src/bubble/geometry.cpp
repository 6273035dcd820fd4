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

}  // namespace mivra::bubble
