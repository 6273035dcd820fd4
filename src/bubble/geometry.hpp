#pragma once
// The bubble's sizing and placement arithmetic, the same on every desktop.
// The native panel only measures text, draws, moves its window and reports
// the pointer; every number that decides where things go is computed here.
//
// Two coordinate spaces meet here: the focused element's frame and pointer
// positions are global with the origin at the primary display's top-left
// corner (y downward); window origins and the screen frame use the window
// system's bottom-left origin (y upward), in points.
#include <cstddef>
#include <optional>

#include "platform/bubble_panel.hpp"
#include "platform/geometry.hpp"

namespace mivra::bubble {

// Geometry constants, in points.
inline constexpr double kLeftMargin = 12;
inline constexpr double kBottomBar = 38;  // button row at y = 8, 24 high, plus 6
inline constexpr double kRowGap = 4;
inline constexpr double kExtraWidth = 82;   // row button 54 + gap 4 + margins 24
inline constexpr double kExtraHeight = 74;  // bottom bar 38 + room for the tab row
inline constexpr double kMinPanelWidth = 240;
inline constexpr double kMaxPanelWidth = 360;
inline constexpr double kScreenMargin = 4;
inline constexpr double kElementDistance = 8;
// What a row without its button gives its text: the button and its gap.
inline constexpr double kRowButtonRoom = 58;

// The platform's plain values, so results pass to the panel unconverted.
// Which space a Frame is in is stated where it is used.
using Point = platform::Point;
using Size = platform::Size;
using Frame = platform::Rect;

// What the layout keeps of a label: the measured width as is (it places the
// row button) and the measured height raised to the next whole point.
Size labelSize(double measuredWidth, double measuredHeight);

// The panel around its texts: P, Q and where the two labels sit, in the
// panel's content coordinates (bottom-left origin).
struct PanelMetrics {
    double width = 0;   // P
    double height = 0;  // Q
    Size upper;         // V x U
    Size lower;         // M x L, 0 x 0 when the lower row is not shown
    bool lowerShown = false;
    Point upperOrigin;
    Point lowerOrigin;  // meaningful only when lowerShown
};

// `lower` is nullopt when there is no lower text to show. A row without its
// button (an analysis, an error) needs no room for one on its right.
PanelMetrics sizePanel(Size upper, std::optional<Size> lower, bool upperButton = true,
                       bool lowerButton = true);

// Where a label wraps: narrower when its row's button sits beside it.
double labelWrapWidth(bool rowButton);

// Bottom-left origin of a panel of `panel` size placed beside `focused`
// (top-left global frame; its width plays no part) on a screen whose frame is
// `screen` (bottom-left). Each axis prefers above / left-aligned and falls
// back to below / against the right edge when the preferred position would
// cross the screen edge less the margin; both coordinates end at least 4.
Point placePanel(const Frame& screen, const Frame& focused, Size panel);
// The same on one of several monitors: `screen` is the part of it the panel
// may use and `top` the constant that flips top-left y into its space (see
// platform::Screens), which is the screen's own top only on a lone monitor.
Point placePanel(const Frame& screen, const Frame& focused, Size panel, double top);

// Height of one line of bubble text. An element taller than kTallLines of
// them is a document view: its frame says little about where the writing is.
inline constexpr double kLineHeight = 17;
inline constexpr double kTallLines = 3;

// What the bubble is placed beside, both in global top-left coordinates:
// the focused element's frame and, when known, the box of the text the
// bubble is about (nullopt when unknown).
struct Anchor {
    Frame element;
    std::optional<Frame> text;
};

// The rectangle the bubble goes beside: the text's box when the element is
// taller than kTallLines lines (or has no known frame) and the box is a real
// one (some height, not inside out, wholly on `screen`, bottom-left); the
// element's frame otherwise.
Frame anchorFrame(const Frame& screen, const Anchor& anchor);
// With `across`, a text box is also taken when it only partly lies on
// `screen` (a line that runs on into the next monitor).
Frame anchorFrame(const Frame& screen, const Anchor& anchor, double top, bool across);

// placePanel against anchorFrame. Beside a text the panel never covers that
// text's lines while the screen has room for it: when neither above nor
// below fits, it is pinned against the screen edge on the roomier side.
Point placeBeside(const Frame& screen, const Anchor& anchor, Size panel);
Point placeBeside(const Frame& screen, const Anchor& anchor, Size panel, double top, bool across);

using Screen = platform::Screen;
using Screens = platform::Screens;

// The monitor the bubble belongs on: the one holding the most of the text's
// box, else of the element's frame (a 1x1 frame at the pointer for web
// content), else the one nearest to that frame, else the primary. Index
// into screens.list; 0 when the list is empty.
std::size_t screenFor(const Screens& screens, const Anchor& anchor);

// placeBeside on the monitor screenFor chooses, inside its usable part.
// Without monitors: placed against an empty screen, as placePanel copes.
Point placeOnScreens(const Screens& screens, const Anchor& anchor, Size panel);

// A top-left global y as a bottom-left y on a screen whose top edge (bottom-
// left space) is `screenTop`, and back. The conversion is its own inverse.
inline double flipY(double y, double screenTop) { return screenTop - y; }

// Pointer bits gathered since the last read.
inline constexpr int BubbleMouseEntered = platform::kBubbleMouseEntered;
inline constexpr int BubbleMouseExited = platform::kBubbleMouseExited;

// Enter/leave bookkeeping of the panel. Native mouse handlers feed it on the
// UI thread; the controller reads it.
class PointerTracker {
  public:
    void entered() {
        inside_ = true;
        bits_ |= BubbleMouseEntered;
    }
    void exited() {
        inside_ = false;
        bits_ |= BubbleMouseExited;
    }
    bool inside() const { return inside_; }
    // The bits since the last call, then cleared.
    int take() {
        int b = bits_;
        bits_ = 0;
        return b;
    }
    // Hiding forgets everything, so a leave seen just before hiding is not
    // reported after the bubble is gone.
    void reset() {
        inside_ = false;
        bits_ = 0;
    }

  private:
    bool inside_ = false;
    int bits_ = 0;
};

// Dragging the panel by its body. Pointer positions are global top-left, the
// window origin bottom-left, so the vertical movement changes sign.
class DragTracker {
  public:
    void begin(Point pointer, Point windowOrigin) {
        startPointer_ = pointer;
        startOrigin_ = windowOrigin;
        dragging_ = true;
    }
    // The new window origin, or nullopt when no drag is in progress.
    std::optional<Point> moveTo(Point pointer) const {
        if (!dragging_) return std::nullopt;
        return Point{startOrigin_.x + (pointer.x - startPointer_.x),
                     startOrigin_.y - (pointer.y - startPointer_.y)};
    }
    void end() { dragging_ = false; }
    bool dragging() const { return dragging_; }

  private:
    Point startPointer_;
    Point startOrigin_;
    bool dragging_ = false;
};

}  // namespace mivra::bubble
