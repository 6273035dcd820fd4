#pragma once
// The native half of the correction bubble: a borderless, non-activating,
// floating dark panel with two wrapping text labels and room for buttons.
// It draws and measures; the sizing and placement arithmetic is portable
// (bubble/) and arrives here as finished frames.
//
// Threads: UI thread only. The pointer bits are gathered by the backend's
// own handlers while Shell::dispatchOneEvent / Shell::pump run.
// Coordinates: the panel frame and the screen frame are in the window
// system's bottom-left space (points, y upward); label origins are in the
// panel's content, origin at its bottom-left corner.
// Before build() succeeded every operation is a no-op returning zero values.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"

namespace mivra::platform {

class Container;

// Width every bubble label wraps at, in points.
inline constexpr double kBubbleLabelWidth = 278;

enum class BubbleLabel { Upper, Lower };

// A run of a label's text drawn in the highlight colour, in UTF-16 units.
struct HighlightSpan {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool operator==(const HighlightSpan&) const = default;
};

// Pointer bits, gathered since the last consumeMouseFlags().
inline constexpr int kBubbleMouseEntered = 1;
inline constexpr int kBubbleMouseExited = 2;

// One monitor in the panel's bottom-left space: all of it, the part windows
// may use (without the menu bar, panels and docks), and its scale factor.
struct Screen {
    Rect frame;
    Rect visible;
    double scale = 1;
    bool operator==(const Screen&) const = default;
};

// Every monitor, the primary first, and `top`: the constant that turns a
// top-left global y into the bottom-left space and back (y' = top - y).
// Monitors left of or above the primary have negative coordinates.
struct Screens {
    double top = 0;
    std::vector<Screen> list;
};

class BubblePanel {
  public:
    virtual ~BubblePanel() = default;

    // Builds the panel, hidden, once; later calls return the first result.
    // false when the window system refuses (everything else then stays a
    // no-op). The panel lives until the backend is destroyed.
    virtual bool build() = 0;

    // The panel's content, to add the bubble's buttons to (Container of
    // widgets.hpp, same backend). nullptr before build(). Owned by the panel.
    virtual Container* contentView() = 0;

    // Renders `text` (UTF-8) into a label: system font 13, white or, with
    // `green`, green; `spans` in the highlight red. Spans that do not fit the
    // text are ignored here (the caller validates and reports them). The
    // label is `wrapWidth` wide and wraps at word boundaries; the result
    // is the laid-out text's width (at most that width) and its height
    // rounded up to a whole point. A text the backend cannot take (not UTF-8)
    // leaves the label unchanged and measures {0, 0}.
    virtual Size setLabel(BubbleLabel which, std::string_view text, bool green,
                          std::span<const HighlightSpan> spans,
                          double wrapWidth = kBubbleLabelWidth) = 0;
    virtual void setLabelOrigin(BubbleLabel which, Point origin) = 0;
    virtual void setLabelHidden(BubbleLabel which, bool hidden) = 0;

    // Sizes the content to frame's size, moves the panel to frame's origin
    // (bottom-left screen space) and brings it to the front without
    // activating the application or taking keyboard focus.
    virtual void showAt(const Rect& frame) = 0;
    // Orders the panel out (kept for reuse), clears the pointer bits and the
    // inside flag.
    virtual void hide() = 0;
    // Opacity in [0, 1].
    virtual void setAlpha(double alpha) = 0;
    // Built and on screen.
    virtual bool visible() const = 0;

    // The kBubbleMouse* bits gathered since the last call; clears them.
    virtual int consumeMouseFlags() = 0;
    // The pointer is inside the panel now.
    virtual bool mouseInside() const = 0;

    // The main screen's frame, bottom-left space; {0,0,0,0} when unknown.
    virtual Rect mainScreenFrame() const = 0;
    // Every monitor (see Screens). A backend that knows only its main screen
    // answers with that one, whole, and its top.
    virtual Screens screens() const {
        const Rect main = mainScreenFrame();
        if (!(main.width > 0 && main.height > 0)) return {};
        return {main.y + main.height, {Screen{main, main, 1}}};
    }
};

}  // namespace mivra::platform
