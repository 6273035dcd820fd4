#include "bubble/panel.hpp"

#include "base/utf.hpp"
#include "bubble/label_spans.hpp"

namespace mivra::bubble {
namespace {

using platform::BubbleLabel;

Size measured(Size s) { return labelSize(s.width, s.height); }

}  // namespace

PanelMetrics showPanel(platform::BubblePanel& panel, std::string_view upper, std::string_view lower,
                       bool green, std::span<const Span> spans, const Anchor& anchor) {
    const bool lowerShown = !lower.empty();

    const SpanCheck check = checkSpans(base::utf16Len(upper), spans);
    writeSpanReport(check.report);
    const Size upperSize = measured(panel.setLabel(BubbleLabel::Upper, upper, green, check.kept));
    std::optional<Size> lowerSize;
    if (lowerShown) lowerSize = measured(panel.setLabel(BubbleLabel::Lower, lower, false, {}));
    panel.setLabelHidden(BubbleLabel::Lower, !lowerShown);

    const PanelMetrics m = sizePanel(upperSize, lowerSize);
    panel.setLabelOrigin(BubbleLabel::Upper, m.upperOrigin);
    if (lowerShown) panel.setLabelOrigin(BubbleLabel::Lower, m.lowerOrigin);

    const Point origin = placeOnScreens(panel.screens(), anchor, {m.width, m.height});
    panel.showAt({origin.x, origin.y, m.width, m.height});
    return m;
}

}  // namespace mivra::bubble
