#include "bubble/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace mivra::bubble {

Size labelSize(double measuredWidth, double measuredHeight) {
    return {measuredWidth, std::ceil(measuredHeight)};
}

double labelWrapWidth(bool rowButton) {
    return platform::kBubbleLabelWidth + (rowButton ? 0 : kRowButtonRoom);
}

PanelMetrics sizePanel(Size upper, std::optional<Size> lower, bool upperButton, bool lowerButton) {
    PanelMetrics m;
    m.upper = upper;
    m.lowerShown = lower.has_value();
    m.lower = lower.value_or(Size{});

    const auto extra = [](bool button) { return kExtraWidth - (button ? 0 : kRowButtonRoom); };
    double needed = upper.width + extra(upperButton);
    double gap = 0;  // G: the lower row and the gap above it
    if (m.lowerShown) {
        needed = std::max(needed, m.lower.width + extra(lowerButton));
        gap = m.lower.height + kRowGap;
    }
    m.width = std::clamp(needed, kMinPanelWidth, kMaxPanelWidth);
    m.height = upper.height + gap + kExtraHeight;
    m.upperOrigin = {kLeftMargin, kBottomBar + gap};
    m.lowerOrigin = {kLeftMargin, kBottomBar};
    return m;
}

Point placePanel(const Frame& screen, const Frame& focused, Size panel) {
    return placePanel(screen, focused, panel, screen.y + screen.height);
}

Point placePanel(const Frame& screen, const Frame& focused, Size panel, double top) {
    const double screenTop = screen.y + screen.height;
    const double right = screen.x + screen.width;
    const double p = panel.width;
    const double q = panel.height;

    double x = focused.x;
    if (x + p > right - kScreenMargin) x = right - p - kScreenMargin;

    // Preferred: the panel's bottom edge 8 points above the element's top.
    double y = flipY(focused.y, top) + kElementDistance;
    if (y + q > screenTop - kScreenMargin) {
        // Fallback: the panel's top edge 8 points below the element's bottom.
        y = flipY(focused.y + focused.height, top) - kElementDistance - q;
    }
    return {std::max(x, screen.x + kScreenMargin), std::max(y, screen.y + kScreenMargin)};
}

namespace {

// A box that reaches outside the screen is taken for a stale or made-up one,
// unless it runs on into the next monitor: a line across two of them.
bool onScreen(const Frame& screen, const Frame& box, double top, bool across) {
    // Without a screen frame nothing can be checked; placePanel copes alone.
    if (!(screen.width > 0 && screen.height > 0)) return true;
    // The screen in the top-left space: y from flipY(its top) to flipY(its bottom).
    const double screenTop = flipY(screen.y + screen.height, top);
    const double screenBottom = flipY(screen.y, top);
    if (across)
        return box.x < screen.x + screen.width && box.x + box.width > screen.x &&
               box.y < screenBottom && box.y + box.height > screenTop;
    return box.x >= screen.x && box.x + box.width <= screen.x + screen.width &&
           box.y >= screenTop && box.y + box.height <= screenBottom;
}

bool realBox(const Frame& box) {
    for (double v : {box.x, box.y, box.width, box.height}) {
        if (!std::isfinite(v)) return false;
    }
    return box.height > 0 && box.width >= 0;
}

}  // namespace

Frame anchorFrame(const Frame& screen, const Anchor& anchor) {
    return anchorFrame(screen, anchor, screen.y + screen.height, false);
}

Frame anchorFrame(const Frame& screen, const Anchor& anchor, double top, bool across) {
    const Frame& element = anchor.element;
    const bool noFrame = !(element.width > 0 && element.height > 0);
    if (!anchor.text || !(noFrame || element.height > kTallLines * kLineHeight)) return element;
    const Frame& text = *anchor.text;
    if (!realBox(text) || !onScreen(screen, text, top, across)) return element;
    return text;
}

Point placeBeside(const Frame& screen, const Anchor& anchor, Size panel) {
    return placeBeside(screen, anchor, panel, screen.y + screen.height, false);
}

Point placeBeside(const Frame& screen, const Anchor& anchor, Size panel, double top, bool across) {
    const Frame target = anchorFrame(screen, anchor, top, across);
    Point at = placePanel(screen, target, panel, top);
    if (target == anchor.element) return at;

    // Bottom-left edges of the text and of the panel.
    const double screenTop = screen.y + screen.height;
    const double textTop = flipY(target.y, top);
    const double textBottom = flipY(target.y + target.height, top);
    const bool covers = at.y < textTop && at.y + panel.height > textBottom;
    if (covers && screenTop - textTop > textBottom - screen.y) {
        at.y = std::max(screenTop - kScreenMargin - panel.height, screen.y + kScreenMargin);
    }
    return at;
}

namespace {

// `box` (top-left global) in the bottom-left space.
Frame flipped(const Frame& box, double top) {
    return {box.x, flipY(box.y + box.height, top), box.width, box.height};
}

double overlap(const Frame& a, const Frame& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// How far `p` is from `r`: 0 inside.
double distance(const Frame& r, Point p) {
    const double dx = std::max({r.x - p.x, 0.0, p.x - (r.x + r.width)});
    const double dy = std::max({r.y - p.y, 0.0, p.y - (r.y + r.height)});
    return std::hypot(dx, dy);
}

// The monitor holding most of `box`; for a box without area (a caret, a
// 1x1 pointer frame) the one it lies in, counting a frame's top-left edge.
std::optional<std::size_t> holding(const Screens& screens, const Frame& box) {
    const Frame b = flipped(box, screens.top);
    std::optional<std::size_t> best;
    double most = 0;
    for (std::size_t i = 0; i < screens.list.size(); ++i) {
        const Frame grown{b.x, b.y, std::max(b.width, 1.0), std::max(b.height, 1.0)};
        const double o = overlap(screens.list[i].frame, grown);
        if (o > most) {
            most = o;
            best = i;
        }
    }
    return best;
}

}  // namespace

std::size_t screenFor(const Screens& screens, const Anchor& anchor) {
    if (screens.list.size() < 2) return 0;
    if (anchor.text && realBox(*anchor.text)) {
        if (auto i = holding(screens, *anchor.text)) return *i;
    }
    const Frame& element = anchor.element;
    if (element == Frame{} || !realBox({element.x, element.y, element.width, 1})) return 0;
    if (auto i = holding(screens, element)) return *i;
    // Off every monitor (a window dragged half out of the layout): the
    // nearest one, so the bubble stays as close to the text as it can.
    const Frame b = flipped(element, screens.top);
    const Point centre{b.x + b.width / 2, b.y + b.height / 2};
    std::size_t best = 0;
    for (std::size_t i = 1; i < screens.list.size(); ++i) {
        if (distance(screens.list[i].frame, centre) < distance(screens.list[best].frame, centre))
            best = i;
    }
    return best;
}

Point placeOnScreens(const Screens& screens, const Anchor& anchor, Size panel) {
    if (screens.list.empty()) return placeBeside(Frame{}, anchor, panel, 0, false);
    const Screen& s = screens.list[screenFor(screens, anchor)];
    const Frame& area = s.visible.width > 0 && s.visible.height > 0 ? s.visible : s.frame;
    return placeBeside(area, anchor, panel, screens.top, screens.list.size() > 1);
}

}  // namespace mivra::bubble
