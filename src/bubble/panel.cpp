#include "bubble/panel.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/utf.hpp"
#include "bubble/label_spans.hpp"

namespace mivra::bubble {
namespace {

using platform::BubbleLabel;

Size measured(Size s) { return labelSize(s.width, s.height); }

// A screen the backend cannot name still gets a bubble a window system
// takes (X refuses windows over 32,767 pixels).
constexpr double kUnknownScreenHeight = 1000;
// More characters than any label line of the bubble's width holds, and a
// line no lower than this: a text is cut to what could possibly be seen
// before it is measured, so that a huge answer is never laid out whole.
constexpr double kMostCharsPerLine = 120;
constexpr double kLeastLineHeight = 10;
constexpr std::string_view kEllipsis = "\u2026";

// The byte offset at or before `at` where a character of `s` starts.
std::size_t charStart(std::string_view s, std::size_t at) {
    at = std::min(at, s.size());
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::string cutAt(std::string_view s, std::size_t at) {
    std::string_view head = s.substr(0, charStart(s, at));
    while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\t'))
        head.remove_suffix(1);
    return std::string(head) + std::string(kEllipsis);
}

struct Label {
    std::string text;  // what the label shows: the whole text or a cut one
    Size size;
};

// Puts `text` into the label, cut (ending in an ellipsis) to the longest
// beginning that measures at most `most` high when the whole does not.
Label fill(platform::BubblePanel& panel, BubbleLabel which, std::string_view text, bool green,
           std::span<const Span> spans, double most, double wrapWidth) {
    auto set = [&](std::string_view shown) {
        const SpanCheck check = checkSpans(base::utf16Len(shown), spans);
        return std::pair{measured(panel.setLabel(which, shown, green, check.kept, wrapWidth)),
                         check};
    };
    const auto bound =
        static_cast<std::size_t>(std::ceil(most / kLeastLineHeight) * kMostCharsPerLine);
    Label out;
    out.text = text.size() > bound ? cutAt(text, bound) : std::string(text);
    auto [size, check] = set(out.text);
    if (size.height <= most) {
        // Spans of the part cut away are no fault of the answer's.
        if (out.text.size() == text.size()) writeSpanReport(check.report);
        out.size = size;
        return out;
    }
    // The longest beginning that fits, by halving: each try lays out no more
    // than `bound` bytes.
    std::size_t lo = 0, hi = std::min(text.size(), bound);
    while (hi - lo > 1) {
        const std::size_t mid = charStart(text, lo + (hi - lo) / 2);
        if (mid <= lo) break;
        if (set(cutAt(text, mid)).first.height <= most)
            lo = mid;
        else
            hi = mid;
    }
    out.text = cutAt(text, lo);
    out.size = set(out.text).first;
    return out;
}

}  // namespace

double tallestPanel(const Frame& screen) {
    const double h = screen.height > 0 ? screen.height : kUnknownScreenHeight;
    return std::max(h - 2 * kScreenMargin, kExtraHeight + kRowGap + 2 * kLeastLineHeight);
}

PanelMetrics showPanel(platform::BubblePanel& panel, std::string_view upper, std::string_view lower,
                       bool green, std::span<const Span> spans, const Anchor& anchor,
                       bool upperButton, bool lowerButton) {
    const bool lowerShown = !lower.empty();
    const Screens screens = panel.screens();
    // The work area of the monitor the panel goes on, as placeOnScreens
    // picks it.
    Frame area{};
    if (!screens.list.empty()) {
        const Screen& s = screens.list[screenFor(screens, anchor)];
        area = s.visible.width > 0 && s.visible.height > 0 ? s.visible : s.frame;
    }

    // The texts share what the screen leaves beside the tabs and the button
    // row; the lower one takes at most half unless the upper needs less.
    const double room = tallestPanel(area) - kExtraHeight - (lowerShown ? kRowGap : 0);
    const Label up = fill(panel, BubbleLabel::Upper, upper, green, spans,
                          lowerShown ? room / 2 : room, labelWrapWidth(upperButton));
    std::optional<Size> lowerSize;
    if (lowerShown) {
        lowerSize = fill(panel, BubbleLabel::Lower, lower, false, {}, room - up.size.height,
                         labelWrapWidth(lowerButton))
                        .size;
    }
    panel.setLabelHidden(BubbleLabel::Lower, !lowerShown);
    Size upperSize = up.size;
    // The upper text was held to half; what the lower one left is its own.
    if (lowerShown && up.text.size() != upper.size() && lowerSize->height < room - up.size.height) {
        upperSize = fill(panel, BubbleLabel::Upper, upper, green, spans, room - lowerSize->height,
                         labelWrapWidth(upperButton))
                        .size;
    }

    const PanelMetrics m = sizePanel(upperSize, lowerSize, upperButton, lowerButton);
    panel.setLabelOrigin(BubbleLabel::Upper, m.upperOrigin);
    if (lowerShown) panel.setLabelOrigin(BubbleLabel::Lower, m.lowerOrigin);

    const Point origin = placeOnScreens(screens, anchor, {m.width, m.height});
    panel.showAt({origin.x, origin.y, m.width, m.height});
    return m;
}

}  // namespace mivra::bubble
