// The correction bubble on macOS: a borderless, non-activating NSPanel at
// floating level on every Space, a dark rounded view, two wrapping labels.
// The view draws its own rounded background instead of relying on a layer,
// so the corners and colours do not depend on Core Animation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/macos/mac_backend.hpp"
#include "platform/macos/mac_common.hpp"
#include "platform/macos/mac_widgets.hpp"
#include "platform/macos/screen_space.hpp"
#include "platform/macos/utf16_text.hpp"

namespace mivra::platform::macos {
struct BubbleState {
    int mouseFlags = 0;
    bool inside = false;
    bool dragging = false;
    NSPoint dragPointer = {0, 0};
    NSPoint dragOrigin = {0, 0};
};
}  // namespace mivra::platform::macos

using mivra::platform::macos::BubbleState;

@interface MivraBubblePanel : NSPanel
@end
@implementation MivraBubblePanel
// A non-activating panel that never becomes key leaves the keyboard with the
// application the user is typing in.
- (BOOL)canBecomeKeyWindow {
    return NO;
}
- (BOOL)canBecomeMainWindow {
    return NO;
}
@end

@interface MivraBubbleView : NSView {
  @public
    BubbleState* state;
}
@end
@implementation MivraBubbleView
- (BOOL)isOpaque {
    return NO;
}
- (void)drawRect:(NSRect)dirty {
    (void)dirty;
    [[NSColor clearColor] set];
    NSRectFill([self bounds]);
    [[NSColor colorWithSRGBRed:0.12 green:0.12 blue:0.15 alpha:0.92] set];
    [[NSBezierPath bezierPathWithRoundedRect:[self bounds] xRadius:12 yRadius:12] fill];
}
// Dragging by the background or the text (labels pass clicks through);
// buttons take their own clicks. The pointer is read in screen coordinates,
// the same bottom-left space as the window's origin.
- (void)mouseDown:(NSEvent*)event {
    (void)event;
    if (!state || ![self window]) return;
    state->dragPointer = [NSEvent mouseLocation];
    state->dragOrigin = [[self window] frame].origin;
    state->dragging = true;
}
- (void)mouseDragged:(NSEvent*)event {
    (void)event;
    if (!state || !state->dragging || ![self window]) return;
    NSPoint p = [NSEvent mouseLocation];
    [[self window] setFrameOrigin:NSMakePoint(state->dragOrigin.x + (p.x - state->dragPointer.x),
                                              state->dragOrigin.y + (p.y - state->dragPointer.y))];
}
- (void)mouseUp:(NSEvent*)event {
    (void)event;
    if (state) state->dragging = false;
}
- (void)mouseEntered:(NSEvent*)event {
    (void)event;
    if (!state) return;
    state->inside = true;
    state->mouseFlags |= mivra::platform::kBubbleMouseEntered;
}
- (void)mouseExited:(NSEvent*)event {
    (void)event;
    if (!state) return;
    state->inside = false;
    state->mouseFlags |= mivra::platform::kBubbleMouseExited;
}
@end

@interface MivraBubbleLabel : NSTextField
@end
@implementation MivraBubbleLabel
- (NSView*)hitTest:(NSPoint)point {
    (void)point;
    return nil;
}
@end

namespace mivra::platform::macos {
namespace {

constexpr double kFontSize = 13;

NSColor* highlightColor() { return [NSColor colorWithSRGBRed:1.0 green:0.32 blue:0.32 alpha:1.0]; }
NSColor* greenColor() { return [NSColor colorWithSRGBRed:0.3 green:0.85 blue:0.39 alpha:1.0]; }

class MacBubblePanel final : public BubblePanel {
  public:
    ~MacBubblePanel() override {
        if (!panel_) return;
        [panel_ orderOut:nil];
        [tracking_ release];
        [upper_ release];
        [lower_ release];
        [view_ release];
        [panel_ release];
    }

    bool build() override {
        if (built_) return panel_ != nil;
        built_ = true;
        panel_ = [[MivraBubblePanel alloc]
            initWithContentRect:NSMakeRect(0, 0, 10, 10)
                      styleMask:(NSWindowStyleMask)((NSUInteger)NSWindowStyleMaskBorderless |
                                                    (NSUInteger)NSWindowStyleMaskNonactivatingPanel)
                        backing:NSBackingStoreBuffered
                          defer:NO];
        if (!panel_) return false;
        [panel_ setLevel:NSFloatingWindowLevel];
        [panel_ setCollectionBehavior:(NSWindowCollectionBehavior)(
                                          (NSUInteger)NSWindowCollectionBehaviorCanJoinAllSpaces |
                                          (NSUInteger)NSWindowCollectionBehaviorFullScreenAuxiliary)];
        [panel_ setFloatingPanel:YES];
        [panel_ setHidesOnDeactivate:NO];
        [panel_ setOpaque:NO];
        [panel_ setBackgroundColor:[NSColor clearColor]];
        [panel_ setAppearance:[NSAppearance appearanceNamed:NSAppearanceNameDarkAqua]];
        [panel_ setHasShadow:YES];
        [panel_ setIgnoresMouseEvents:NO];
        [panel_ setReleasedWhenClosed:NO];

        view_ = [[MivraBubbleView alloc] initWithFrame:NSMakeRect(0, 0, 10, 10)];
        view_->state = &state_;
        upper_ = makeLabel();
        lower_ = makeLabel();
        [view_ addSubview:upper_];
        [view_ addSubview:lower_];
        [panel_ setContentView:view_];

        // In the visible rect: the area follows the view's size by itself.
        tracking_ = [[NSTrackingArea alloc]
            initWithRect:NSMakeRect(0, 0, 10, 10)
                 options:(NSTrackingAreaOptions)(NSTrackingMouseEnteredAndExited |
                                                  NSTrackingActiveAlways | NSTrackingInVisibleRect)
                   owner:view_
                userInfo:nil];
        [view_ addTrackingArea:tracking_];
        content_ = std::make_unique<MacContainer>(view_);
        return true;
    }

    Container* contentView() override { return content_.get(); }

    Size setLabel(BubbleLabel which, std::string_view text, bool green,
                  std::span<const HighlightSpan> spans,
                  double wrapWidth = kBubbleLabelWidth) override {
        if (!panel_) return {};
        ScopedPool pool;
        NSString* s = nsString(text);
        if (!s) return {};
        NSTextField* label = which == BubbleLabel::Upper ? upper_ : lower_;
        NSMutableAttributedString* attributed = [[NSMutableAttributedString alloc] initWithString:s];
        const std::int64_t total = static_cast<std::int64_t>([s length]);
        NSRange all = NSMakeRange(0, [s length]);
        [attributed addAttribute:NSFontAttributeName value:[NSFont systemFontOfSize:kFontSize] range:all];
        [attributed addAttribute:NSForegroundColorAttributeName
                           value:(green ? greenColor() : [NSColor whiteColor])
                           range:all];
        for (const HighlightSpan& span : spans) {
            if (!spanFits(span, total)) continue;
            [attributed addAttribute:NSForegroundColorAttributeName
                               value:highlightColor()
                               range:NSMakeRange(static_cast<NSUInteger>(span.start),
                                                 static_cast<NSUInteger>(span.length))];
        }
        [label setAttributedStringValue:attributed];
        NSRect bounds = [attributed
            boundingRectWithSize:NSMakeSize(wrapWidth, 1e9)
                         options:(NSStringDrawingOptions)(NSStringDrawingUsesLineFragmentOrigin |
                                                          NSStringDrawingUsesFontLeading)
                         context:nil];
        [attributed release];
        const double height = std::ceil(bounds.size.height);
        [label setFrameSize:NSMakeSize(wrapWidth, height)];
        return {std::min<double>(bounds.size.width, wrapWidth), height};
    }

    void setLabelOrigin(BubbleLabel which, Point origin) override {
        if (!panel_) return;
        [(which == BubbleLabel::Upper ? upper_ : lower_) setFrameOrigin:NSMakePoint(origin.x, origin.y)];
    }

    void setLabelHidden(BubbleLabel which, bool hidden) override {
        if (!panel_) return;
        [(which == BubbleLabel::Upper ? upper_ : lower_) setHidden:hidden];
    }

    void showAt(const Rect& frame) override {
        if (!panel_) return;
        ScopedPool pool;
        [view_ setFrameSize:NSMakeSize(frame.width, frame.height)];
        [panel_ setContentSize:NSMakeSize(frame.width, frame.height)];
        [panel_ setFrame:NSMakeRect(frame.x, frame.y, frame.width, frame.height) display:YES];
        [view_ setNeedsDisplay:YES];
        // orderFront: leaves the panel behind the active application's
        // windows while ours is inactive, which it always is.
        [panel_ orderFrontRegardless];
    }

    void hide() override {
        if (!panel_) return;
        [panel_ orderOut:nil];
        state_.inside = false;
        state_.mouseFlags = 0;
        state_.dragging = false;
    }

    void setAlpha(double alpha) override {
        if (panel_) [panel_ setAlphaValue:std::clamp(alpha, 0.0, 1.0)];
    }

    bool visible() const override { return panel_ && [panel_ isVisible]; }

    int consumeMouseFlags() override {
        const int flags = state_.mouseFlags;
        state_.mouseFlags = 0;
        return flags;
    }

    bool mouseInside() const override { return state_.inside; }

    // The screen with the menu bar, the first AppKit lists: both global
    // spaces are anchored to it. (mainScreen is the one with the key window.)
    Rect mainScreenFrame() const override {
        const Screens all = screens();
        return all.list.empty() ? Rect{} : all.list.front().frame;
    }

    Screens screens() const override {
        ScopedPool pool;
        std::vector<Screen> list;
        NSArray* all = [NSScreen screens];
        for (NSUInteger i = 0; i < [all count]; ++i) {
            NSScreen* screen = [all objectAtIndex:i];
            const NSRect f = [screen frame];
            const NSRect v = [screen visibleFrame];
            list.push_back({{f.origin.x, f.origin.y, f.size.width, f.size.height},
                            {v.origin.x, v.origin.y, v.size.width, v.size.height},
                            static_cast<double>([screen backingScaleFactor])});
        }
        return appKitScreens(list);
    }

  private:
    static NSTextField* makeLabel() {
        NSTextField* label = [[MivraBubbleLabel alloc] initWithFrame:NSMakeRect(0, 0, kBubbleLabelWidth, 10)];
        [label setEditable:NO];
        [label setSelectable:NO];
        [label setBezeled:NO];
        [label setBordered:NO];
        [label setDrawsBackground:NO];
        [label setPreferredMaxLayoutWidth:kBubbleLabelWidth];
        [label setMaximumNumberOfLines:0];
        [label setLineBreakMode:NSLineBreakByWordWrapping];
        [label setUsesSingleLineMode:NO];
        [label setFont:[NSFont systemFontOfSize:kFontSize]];
        [label setTextColor:[NSColor whiteColor]];
        return label;
    }

    bool built_ = false;
    BubbleState state_;
    MivraBubblePanel* panel_ = nil;
    MivraBubbleView* view_ = nil;
    NSTextField* upper_ = nil;
    NSTextField* lower_ = nil;
    NSTrackingArea* tracking_ = nil;
    std::unique_ptr<MacContainer> content_;
};

}  // namespace

std::unique_ptr<BubblePanel> makeBubblePanel() { return std::make_unique<MacBubblePanel>(); }

}  // namespace mivra::platform::macos
