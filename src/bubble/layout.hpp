#pragma once
// The bubble's seven buttons: what they are and where they go around the
// measured texts. Pure values, applied to real widgets by the controller.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "appkit/ui_events.hpp"
#include "bubble/geometry.hpp"

namespace mivra::bubble {

// In creation order; the controller adds them to the panel in this order.
enum ButtonId { kTabCorrect, kTabAnalyze, kRow0, kRow1, kCopy, kSettings, kClose, kButtonCount };

struct ButtonSpec {
    std::string_view title;
    int tag;
    double width;
    double height;
    // Tabs and the close button use the inline bezel and their own font
    // size; the others keep the push style and the default font.
    bool inlineStyle;
    std::optional<double> fontSize;
};

inline constexpr std::array<ButtonSpec, kButtonCount> kButtons = {{
    {"Correct", appkit::TagTabCorrect, 64, 22, true, 11},
    {"Analyze", appkit::TagTabAnalyze, 70, 22, true, 11},
    {"Apply", appkit::TagApplyRow0, 54, 24, false, std::nullopt},
    {"Apply", appkit::TagApplyRow1, 54, 24, false, std::nullopt},
    {"Copy", appkit::TagBubbleCopy, 48, 24, false, std::nullopt},
    {"Settings", appkit::TagBubbleSettings, 72, 24, false, std::nullopt},
    {"\u2715", appkit::TagBubbleClose, 24, 22, true, 13},
}};

// Visible-tab bits and active-tab values.
inline constexpr int kTabBitCorrect = 1;
inline constexpr int kTabBitAnalyze = 2;

// Measurements from the last show: U, V (upper text), L, M (lower text, 0
// when there is none) and P (panel width).
struct TextMeasures {
    double upperHeight = 0;
    double upperWidth = 0;
    double lowerHeight = 0;
    double lowerWidth = 0;
    double panelWidth = 0;
    bool lowerShown = false;
};

// One button's changes. Fields left empty are not touched: a hidden tab keeps
// its last frame, and only tabs carry an on/off state.
struct ButtonPlacement {
    std::optional<Frame> frame;
    bool hidden = false;
    std::optional<bool> on;
    std::optional<std::string> title;
};

using ButtonLayout = std::array<ButtonPlacement, kButtonCount>;

// y of the tab row and the close button.
double tabRowY(const TextMeasures& m);

// `tabs`: visible-tab bits (bit 0 Correct, bit 1 Analyze); `active`: the
// active tab's bit value; an empty row label hides that row's button.
ButtonLayout layoutButtons(const TextMeasures& m, int tabs, int active, std::string_view label0,
                           std::string_view label1);

// Frame of a row button (row 1 is the lower row, anything else the upper).
Frame rowButtonFrame(const TextMeasures& m, int row);

}  // namespace mivra::bubble
