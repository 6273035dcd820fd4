#include "bubble/layout.hpp"

namespace mivra::bubble {
namespace {

constexpr double kTabStartX = 12;
constexpr double kTabGap = 6;
constexpr double kBottomY = 8;
constexpr double kRowButtonGap = 4;

Frame sized(ButtonId id, double x, double y) {
    return {x, y, kButtons[id].width, kButtons[id].height};
}

}  // namespace

namespace {

// Where the upper text starts: the panel counts the gap between the rows only
// when there is a lower one, and so must everything placed above it, or the
// tab row moves 4 points between a correction and an analysis.
double upperRowY(const TextMeasures& m) {
    return kBottomBar + (m.lowerShown ? m.lowerHeight + kRowGap : 0);
}

}  // namespace

double tabRowY(const TextMeasures& m) { return upperRowY(m) + m.upperHeight + 6; }

Frame rowButtonFrame(const TextMeasures& m, int row) {
    const double h = kButtons[kRow0].height;
    if (row == 1) {
        return sized(kRow1, m.lowerWidth + kLeftMargin + kRowButtonGap,
                     kBottomBar + (m.lowerHeight - h) * 0.5);
    }
    return sized(kRow0, m.upperWidth + kLeftMargin + kRowButtonGap,
                 upperRowY(m) + (m.upperHeight - h) * 0.5);
}

ButtonLayout layoutButtons(const TextMeasures& m, int tabs, int active, std::string_view label0,
                           std::string_view label1) {
    ButtonLayout out;
    const double yt = tabRowY(m);

    double x = kTabStartX;
    for (int i = 0; i < 2; ++i) {
        const auto id = static_cast<ButtonId>(kTabCorrect + i);
        ButtonPlacement& b = out[id];
        const int bit = 1 << i;
        b.hidden = (tabs & bit) == 0;
        if (!b.hidden) {
            b.frame = sized(id, x, yt);
            x += kButtons[id].width + kTabGap;
        }
        b.on = bit == active;
    }

    const double closeW = kButtons[kClose].width;
    out[kClose].frame = sized(kClose, m.panelWidth - kLeftMargin - closeW, yt);

    out[kCopy].frame = sized(kCopy, kLeftMargin, kBottomY);
    out[kSettings].frame =
        sized(kSettings, kLeftMargin + kButtons[kCopy].width + kTabGap, kBottomY);

    out[kRow0].frame = rowButtonFrame(m, 0);
    out[kRow0].title = std::string(label0);
    out[kRow0].hidden = label0.empty();
    out[kRow1].frame = rowButtonFrame(m, 1);
    out[kRow1].title = std::string(label1);
    out[kRow1].hidden = label1.empty();
    return out;
}

}  // namespace mivra::bubble
