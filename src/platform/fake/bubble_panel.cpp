/*
 * Stands in for the native bubble panel by recording what it is told and measuring text with fixed
 * character widths, so layouts come out the same on every machine. Until build succeeds, the
 * label, show, hide and opacity calls change nothing. Pointer events count only while the panel is
 * on screen; their bits gather until they are consumed or the panel is hidden.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf.hpp"
#include "platform/fake/desktop.hpp"

namespace mivra::platform::fake {

namespace {

constexpr double kNarrow = 7;
constexpr double kWide = 13;
constexpr double kLineHeight = 17;

double charWidth(char32_t cp) { return cp < 0x1100 ? kNarrow : kWide; }


}  // namespace

// With wrapWidth 50, "aaa bbbb" measures 21, then 7 for the space and 28 for the second word. The
// sum of 56 does not fit, so there are two lines and the result is {28, 34}.
Size FakeBubblePanel::measure(std::string_view text, double wrapWidth) {
    if (text.empty()) return {0, 0};
    double line = 0, widest = 0;
    int lines = 1;
    auto breakLine = [&] {
        widest = std::max(widest, line);
        line = 0;
        ++lines;
    };
    // Greedy: a word that does not fit after the spaces before it starts a
    // new line (the spaces vanish at the break); a word wider than a whole
    // line is broken between characters.
    double pendingSpaces = 0;
    std::vector<double> chars;
    auto placeWord = [&] {
        if (chars.empty()) return;
        double w = 0;
        for (double c : chars) w += c;
        if (line > 0 && line + pendingSpaces + w > wrapWidth) {
            breakLine();
        } else {
            line += pendingSpaces;
        }
        for (double c : chars) {
            // The test for line > 0 lets a character wider than the wrap width still be placed on
            // an empty line. With wrapWidth 20, "aaaaa" breaks after every second character: three
            // lines, 14 wide and 51 high.
            if (line > 0 && line + c > wrapWidth) breakLine();
            line += c;
        }
        chars.clear();
        pendingSpaces = 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        auto d = base::decodeAt(text, i);
        i += static_cast<std::size_t>(d.length);
        if (d.cp == '\n') {
            placeWord();
            // placeWord returns early when no word is waiting and then keeps the spaces; without
            // this reset, those at the end of a line would indent the next one.
            pendingSpaces = 0;
            breakLine();
        } else if (d.cp == ' ') {
            placeWord();
            pendingSpaces += kNarrow;
        } else {
            chars.push_back(charWidth(d.cp));
        }
    }
    // The last word has no space or newline after it to place it. Spaces at the very end of the
    // text are never added to the width.
    placeWord();
    widest = std::max(widest, line);
    return {widest, std::ceil(lines * kLineHeight)};
}

bool FakeBubblePanel::build() {
    ++buildCalls;
    if (built) return true;
    if (failBuild) return false;
    built = true;
    // The content node is shared with the container made from it, so later changes to its frame
    // and shown state are seen from both sides.
    content = desktop_.widgets().make(WidgetKind::Content);
    contentView_ = makeContentContainer(content);
    return true;
}

Container* FakeBubblePanel::contentView() { return built ? contentView_.get() : nullptr; }

Size FakeBubblePanel::setLabel(BubbleLabel which, std::string_view text, bool green,
                               std::span<const HighlightSpan> spans, double wrapWidth) {
    if (!built || !base::isValidUtf8(text)) return {0, 0};
    FakeLabel& l = label(which);
    l.text = std::string(text);
    l.green = green;
    l.spans.assign(spans.begin(), spans.end());
    Size measured = measure(text, wrapWidth);
    // The label itself is as wide as its wrap width, while the caller gets the narrower width of
    // the text.
    l.size = {wrapWidth, measured.height};
    return measured;
}

void FakeBubblePanel::setLabelOrigin(BubbleLabel which, Point origin) {
    if (built) label(which).origin = origin;
}

void FakeBubblePanel::setLabelHidden(BubbleLabel which, bool hidden) {
    if (built) label(which).hidden = hidden;
}

void FakeBubblePanel::showAt(const Rect& f) {
    if (!built) return;
    frame = f;
    shown = true;
    content->shown = true;
    // The content starts at 0, 0 because its frame is relative to the panel, not the screen.
    content->frame = Rect{0, 0, f.width, f.height};
    ++showCount;
}

void FakeBubblePanel::hide() {
    if (!built) return;
    shown = false;
    content->shown = false;
    inside = false;
    // Bits not yet consumed are dropped, so the next showing does not begin with pointer events of
    // this one.
    mouseFlags = 0;
}

void FakeBubblePanel::setAlpha(double a) {
    if (!built) return;
    alpha = a;
    alphaHistory.push_back(a);
}

bool FakeBubblePanel::visible() const { return built && shown; }

int FakeBubblePanel::consumeMouseFlags() {
    int out = mouseFlags;
    mouseFlags = 0;
    return out;
}

bool FakeBubblePanel::mouseInside() const { return built && inside; }

void FakeBubblePanel::pointerEnters() {
    if (!visible()) return;
    inside = true;
    // Bits add up: entering and leaving between two reads yields both, while mouseInside tells the
    // latest state.
    mouseFlags |= kBubbleMouseEntered;
}

void FakeBubblePanel::pointerExits() {
    if (!visible()) return;
    inside = false;
    mouseFlags |= kBubbleMouseExited;
}

}  // namespace mivra::platform::fake
