// The settings window and its controls over AppKit. Controls report their
// tag through one shared action target; the layout arrives finished from the
// settings code, in points with a bottom-left origin, as AppKit wants it.
#include <memory>

#include "platform/macos/mac_backend.hpp"
#include "platform/macos/mac_common.hpp"
#include "platform/macos/mac_widgets.hpp"
#include "platform/macos/screen_space.hpp"
#include "platform/qr.hpp"

namespace mivra::platform::macos {
namespace {

NSRect nsRect(const Rect& r) { return NSMakeRect(r.x, r.y, r.width, r.height); }

// Owns one retain on its control.
template <class Base, class Native>
class Control : public Base, public MacView {
  public:
    explicit Control(Native* control) : control_(control) {}  // takes the alloc's retain
    ~Control() override { [control_ release]; }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    NSView* nativeView() const override { return control_; }
    void setHidden(bool hidden) override { [control_ setHidden:hidden]; }

  protected:
    Native* control_;
};

class MacWindow final : public Window {
  public:
    MacWindow(NSWindow* window) : window_(window), content_([window contentView]) {}
    ~MacWindow() override {
        [window_ orderOut:nil];
        [window_ release];
    }
    MacWindow(const MacWindow&) = delete;
    MacWindow& operator=(const MacWindow&) = delete;

    void addSubview(View& view) override { content_.addSubview(view); }

    void show() override {
        [NSApp activateIgnoringOtherApps:YES];
        [window_ makeKeyAndOrderFront:nil];
    }

    void centerOnMouseScreen() override {
        NSArray* screens = [NSScreen screens];
        NSScreen* chosen = nil;
        const NSPoint mouse = [NSEvent mouseLocation];
        std::vector<Rect> frames;
        for (NSUInteger i = 0; i < [screens count]; ++i) {
            NSRect f = [[screens objectAtIndex:i] frame];
            frames.push_back({f.origin.x, f.origin.y, f.size.width, f.size.height});
        }
        if (auto i = screenContaining(frames, {mouse.x, mouse.y})) {
            chosen = [screens objectAtIndex:*i];
        } else {
            chosen = [NSScreen mainScreen];
        }
        if (!chosen) return;
        NSRect visible = [chosen visibleFrame];
        NSRect frame = [window_ frame];
        Point origin = centeredOrigin(
            {visible.origin.x, visible.origin.y, visible.size.width, visible.size.height},
            {frame.size.width, frame.size.height});
        [window_ setFrameOrigin:NSMakePoint(origin.x, origin.y)];
    }

    void close() override { [window_ close]; }
    void orderOut() override { [window_ orderOut:nil]; }
    bool visible() const override { return [window_ isVisible]; }

    void makeFirstResponder(View& view) override {
        auto* mac = dynamic_cast<MacView*>(&view);
        if (!mac || [mac->nativeView() window] != window_) return;
        [window_ makeFirstResponder:mac->nativeView()];
    }

  private:
    NSWindow* window_;
    MacContainer content_;
};

class MacTextField final : public Control<TextField, NSTextField> {
  public:
    using Control::Control;
    std::string text() const override { return stdString([control_ stringValue]); }
    void setText(std::string_view text) override { [control_ setStringValue:nsStringOrEmpty(text)]; }
    void setEditable(bool editable) override { [control_ setEditable:editable]; }
};

class MacLabel final : public Control<Label, NSTextField> {
  public:
    using Control::Control;
    void setText(std::string_view text) override { [control_ setStringValue:nsStringOrEmpty(text)]; }
    void setAlignment(Alignment alignment) override {
        [control_ setAlignment:alignment == Alignment::Left    ? NSTextAlignmentLeft
                               : alignment == Alignment::Right ? NSTextAlignmentRight
                                                               : NSTextAlignmentCenter];
    }
};

class MacPopup final : public Control<Popup, NSComboBox> {
  public:
    using Control::Control;
    void addItem(std::string_view text) override { [control_ addItemWithObjectValue:nsStringOrEmpty(text)]; }
    void removeAllItems() override { [control_ removeAllItems]; }
    void setEditable(bool editable) override { [control_ setEditable:editable]; }
    int selectedIndex() const override {
        const NSInteger i = [control_ indexOfSelectedItem];
        return i < 0 ? -1 : static_cast<int>(i);
    }
    void selectIndex(int index) override {
        if (index < 0 || index >= static_cast<int>([control_ numberOfItems])) return;
        [control_ selectItemAtIndex:index];
        [control_ setStringValue:[control_ objectValueOfSelectedItem]];
    }
    std::string text() const override { return stdString([control_ stringValue]); }
    void setText(std::string_view text) override {
        const NSInteger i = [control_ indexOfSelectedItem];
        if (i >= 0) [control_ deselectItemAtIndex:i];
        [control_ setStringValue:nsStringOrEmpty(text)];
    }
};

// The QR code drawn one point per module with a four-module quiet zone; the
// view scales it up proportionally.
NSImage* newQrImage(std::string_view text) {
    auto code = encodeQr(text);
    if (!code) return nil;
    constexpr int kQuiet = 4;
    const int side = code->size + 2 * kQuiet;
    NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                    pixelsWide:side
                                                                    pixelsHigh:side
                                                                 bitsPerSample:8
                                                               samplesPerPixel:1
                                                                      hasAlpha:NO
                                                                      isPlanar:NO
                                                                colorSpaceName:NSDeviceWhiteColorSpace
                                                                   bytesPerRow:side
                                                                  bitsPerPixel:8];
    if (!rep) return nil;
    unsigned char* pixels = [rep bitmapData];
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int mx = x - kQuiet, my = y - kQuiet;
            const bool dark = mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->at(mx, my);
            pixels[y * side + x] = dark ? 0 : 255;
        }
    }
    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(side, side)];
    [image addRepresentation:rep];
    [rep release];
    return image;
}

class MacImageView final : public Control<ImageView, NSImageView> {
  public:
    using Control::Control;
    void setQrText(std::string_view text) override {
        NSImage* image = newQrImage(text);
        if (!image) return;
        [control_ setImage:image];
        [image release];
    }
};

class MacCheckbox final : public Control<Checkbox, NSButton> {
  public:
    using Control::Control;
    bool checked() const override { return [control_ state] != NSControlStateValueOff; }
    void setChecked(bool on) override { [control_ setState:on ? NSControlStateValueOn : NSControlStateValueOff]; }
};

class MacButton final : public Control<Button, NSButton> {
  public:
    using Control::Control;
    void setFrame(const Rect& frame) override { [control_ setFrame:nsRect(frame)]; }
    void setTitle(std::string_view title) override { [control_ setTitle:nsStringOrEmpty(title)]; }
    void setTag(int tag) override { [control_ setTag:tag]; }
    void setSelected(bool on) override { [control_ setState:on ? NSControlStateValueOn : NSControlStateValueOff]; }
    void setStyle(ButtonStyle style) override {
        [control_ setBezelStyle:style == ButtonStyle::Inline ? NSBezelStyleInline : NSBezelStyleRounded];
    }
    void setFontSize(double points) override { [control_ setFont:[NSFont systemFontOfSize:points]]; }
};

class MacWidgets final : public Widgets {
  public:
    explicit MacWidgets(ActionSink& sink) : target_([[MivraActionTarget alloc] init]) {
        target_->sink = &sink;
    }
    ~MacWidgets() override {
        target_->sink = nullptr;
        [target_ release];
    }
    MacWidgets(const MacWidgets&) = delete;
    MacWidgets& operator=(const MacWidgets&) = delete;

    std::unique_ptr<Window> newWindow(std::string_view title, double width, double height) override {
        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:NSMakeRect(0, 0, width, height)
                      styleMask:(NSWindowStyleMask)(NSWindowStyleMaskTitled | NSWindowStyleMaskClosable)
                        backing:NSBackingStoreBuffered
                          defer:NO];
        // Closing only hides: the program keeps the window and its widgets.
        [window setReleasedWhenClosed:NO];
        [window setTitle:nsStringOrEmpty(title)];
        auto out = std::make_unique<MacWindow>(window);
        out->centerOnMouseScreen();
        return out;
    }

    std::unique_ptr<TextField> newTextField(std::string_view text, bool secure,
                                            const Rect& frame) override {
        // NSSecureTextField hides its value from other applications'
        // accessibility readers as well as from the screen.
        NSTextField* field = secure ? [[NSSecureTextField alloc] initWithFrame:nsRect(frame)]
                                    : [[NSTextField alloc] initWithFrame:nsRect(frame)];
        [field setEditable:YES];
        [field setBezeled:YES];
        [field setStringValue:nsStringOrEmpty(text)];
        return std::make_unique<MacTextField>(field);
    }

    std::unique_ptr<Label> newLabel(std::string_view text, const Rect& frame) override {
        NSTextField* label = [[NSTextField alloc] initWithFrame:nsRect(frame)];
        [label setEditable:NO];
        [label setSelectable:NO];
        [label setBezeled:NO];
        [label setBordered:NO];
        [label setDrawsBackground:NO];
        [label setAlignment:NSTextAlignmentCenter];
        [label setStringValue:nsStringOrEmpty(text)];
        return std::make_unique<MacLabel>(label);
    }

    std::unique_ptr<Popup> newPopup(const Rect& frame, int tag) override {
        NSComboBox* box = [[NSComboBox alloc] initWithFrame:nsRect(frame)];
        [box setCompletes:NO];
        [box setEditable:YES];
        [box setTag:tag];
        [box setTarget:target_];
        [box setAction:@selector(onAction:)];
        return std::make_unique<MacPopup>(box);
    }

    std::unique_ptr<ImageView> newImageView(std::string_view text, const Rect& frame) override {
        NSImageView* view = [[NSImageView alloc] initWithFrame:nsRect(frame)];
        [view setImageScaling:NSImageScaleProportionallyUpOrDown];
        [view setEditable:NO];
        auto out = std::make_unique<MacImageView>(view);
        out->setQrText(text);
        return out;
    }

    std::unique_ptr<Checkbox> newCheckbox(std::string_view title, const Rect& frame) override {
        NSButton* box = [[NSButton alloc] initWithFrame:nsRect(frame)];
        [box setButtonType:NSButtonTypeSwitch];
        [box setTitle:nsStringOrEmpty(title)];
        return std::make_unique<MacCheckbox>(box);
    }

    std::unique_ptr<Button> newButton(std::string_view title, int tag, bool isDefault,
                                      const Rect& frame) override {
        NSButton* button = [[NSButton alloc] initWithFrame:nsRect(frame)];
        [button setBezelStyle:NSBezelStyleRounded];
        [button setTitle:nsStringOrEmpty(title)];
        [button setTag:tag];
        [button setTarget:target_];
        [button setAction:@selector(onAction:)];
        if (isDefault) [button setKeyEquivalent:@"\r"];
        return std::make_unique<MacButton>(button);
    }

  private:
    MivraActionTarget* target_;
};

}  // namespace

std::unique_ptr<Widgets> makeWidgets(ActionSink& sink) { return std::make_unique<MacWidgets>(sink); }

}  // namespace mivra::platform::macos
