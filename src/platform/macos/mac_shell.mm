// The process-wide macOS services: the accessory application and its event
// pump, the status item, the Carbon hot key, the listen-only event tap, the
// general pasteboard, the synthetic Cmd+V, links and the modal dialog.
#import <Carbon/Carbon.h>

#include <memory>

#include "platform/macos/mac_backend.hpp"
#include "platform/macos/mac_common.hpp"
#include "platform/macos/status_image.hpp"

namespace mivra::platform::macos {
namespace {

// Password managers mark what they copy with these types
// (nspasteboard.org); such content is never read.
NSString* const kConcealedType = @"org.nspasteboard.ConcealedType";
NSString* const kTransientType = @"org.nspasteboard.TransientType";
NSString* const kTextType = @"public.utf8-plain-text";

constexpr OSType kHotkeySignature = 'Mvra';

class MacShell final : public Shell {
  public:
    explicit MacShell(ActionSink& sink) : sink_(sink), target_([[MivraActionTarget alloc] init]) {
        target_->sink = &sink;
    }
    ~MacShell() override {
        target_->sink = nullptr;
        if (statusItem_) {
            [[NSStatusBar systemStatusBar] removeStatusItem:statusItem_];
            [statusItem_ release];
        }
        if (tap_) {
            CGEventTapEnable(tap_, false);
            CFRelease(tap_);
        }
        [target_ release];
    }
    MacShell(const MacShell&) = delete;
    MacShell& operator=(const MacShell&) = delete;

    bool initApplication() override {
        if (initialised_) return true;
        NSApplication* app = [NSApplication sharedApplication];
        if (!app) return false;
        // An accessory: no Dock icon and no menu bar of its own.
        [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
        [app finishLaunching];
        initialised_ = true;
        return true;
    }

    void pump(double seconds) override {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
    }

    bool dispatchOneEvent() override {
        if (!initialised_) return false;
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        NSEvent* event = [NSApp nextEventMatchingMask:NSEventMaskAny
                                            untilDate:[NSDate distantPast]
                                               inMode:NSDefaultRunLoopMode
                                              dequeue:YES];
        if (event) [NSApp sendEvent:event];
        [pool drain];
        return event != nil;
    }

    bool registerHotkey() override {
        if (hotkey_) return true;
        if (!handler_) {
            EventTypeSpec spec = {kEventClassKeyboard, kEventHotKeyPressed};
            if (InstallEventHandler(GetEventDispatcherTarget(), NewEventHandlerUPP(&onHotkey), 1,
                                    &spec, this, &handler_) != noErr) {
                handler_ = nullptr;
                return false;
            }
        }
        EventHotKeyID id = {kHotkeySignature, 1};
        EventHotKeyRef ref = nullptr;
        if (RegisterEventHotKey(kVK_ANSI_Comma, cmdKey | shiftKey, id, GetEventDispatcherTarget(), 0,
                                &ref) != noErr) {
            return false;
        }
        hotkey_ = ref;
        return true;
    }

    std::string hotkeyName() const override { return "Cmd+Shift+,"; }

    bool startInputMonitor() override {
        if (tap_) return true;
        const CGEventMask mask = CGEventMaskBit(kCGEventLeftMouseDown) |
                                 CGEventMaskBit(kCGEventRightMouseDown) |
                                 CGEventMaskBit(kCGEventOtherMouseDown) | CGEventMaskBit(kCGEventKeyDown);
        CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap,
                                             kCGEventTapOptionListenOnly, mask, &onInput, this);
        if (!tap) return false;
        CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
        if (!source) {
            CFRelease(tap);
            return false;
        }
        CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
        CFRelease(source);  // the run loop keeps it
        CGEventTapEnable(tap, true);
        tap_ = tap;
        return true;
    }

    bool consumeInputActivity() override {
        const bool out = inputActivity_;
        inputActivity_ = false;
        return out;
    }

    bool createStatusItem(const StatusItemSpec& spec) override {
        if (statusItem_) return true;
        auto bitmap = templateBitmap(spec.icon);
        if (!bitmap) return false;
        NSImage* image = newImage(*bitmap);
        if (!image) return false;
        NSStatusItem* item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
        if (!item || ![item button]) {
            if (item) [[NSStatusBar systemStatusBar] removeStatusItem:item];
            [image release];
            return false;
        }
        [[item button] setImage:image];
        [image release];
        [[item button] setToolTip:nsStringOrEmpty(spec.tooltip)];

        NSMenu* menu = [[NSMenu alloc] initWithTitle:@""];
        for (const MenuItem& entry : spec.menu) {
            if (entry.separator) {
                [menu addItem:[NSMenuItem separatorItem]];
                continue;
            }
            NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:nsStringOrEmpty(entry.title)
                                                        action:@selector(onAction:)
                                                 keyEquivalent:@""];
            [mi setTag:entry.tag];
            [mi setTarget:target_];
            [menu addItem:mi];
            [mi release];
        }
        [item setMenu:menu];
        [menu release];
        statusItem_ = [item retain];
        return true;
    }

    bool updateStatusMenuItem(int tag, std::string_view title, bool visible) override {
        if (!statusItem_) return false;
        NSMenuItem* mi = (NSMenuItem*)[[statusItem_ menu] itemWithTag:tag];
        if (!mi) return false;
        [mi setTitle:nsStringOrEmpty(std::string(title))];
        [mi setHidden:(visible ? NO : YES)];
        return true;
    }

    bool setStatusIcon(const RgbaImage& icon) override {
        if (!statusItem_) return false;
        auto bitmap = templateBitmap(icon);
        if (!bitmap) return false;
        NSImage* image = newImage(*bitmap);
        if (!image) return false;
        [[statusItem_ button] setImage:image];
        [image release];
        return true;
    }

    void deactivate() override {
        if (initialised_) [NSApp deactivate];
    }

    std::int64_t clipboardChangeCount() override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        return pb ? static_cast<std::int64_t>([pb changeCount]) : -1;
    }

    ClipboardText readClipboard() override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return {};
        NSArray* types = [pb types];
        if ([types containsObject:kConcealedType] || [types containsObject:kTransientType]) {
            return {std::nullopt, true};
        }
        NSString* s = [pb stringForType:kTextType];
        if (!s) return {};
        return {stdString(s), false};
    }

    bool writeClipboard(std::string_view text) override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        [pb clearContents];
        NSString* s = nsString(text);
        if (!s || ![pb setString:s forType:kTextType]) {
            ownChange_ = -1;
            return false;
        }
        ownChange_ = static_cast<std::int64_t>([pb changeCount]);
        return true;
    }

    bool clearClipboard() override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        [pb clearContents];
        return true;
    }

    std::optional<std::vector<ClipboardTarget>> saveClipboard() override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return std::nullopt;
        std::vector<ClipboardTarget> out;
        NSArray* types = [pb types];
        for (NSUInteger i = 0; i < [types count]; ++i) {
            NSString* type = [types objectAtIndex:i];
            NSData* data = [pb dataForType:type];
            if (!data) continue;
            out.push_back({stdString(type), 8,
                           std::string(static_cast<const char*>([data bytes]), [data length]), ""});
        }
        return out;
    }

    bool restoreClipboard(const std::vector<ClipboardTarget>& targets) override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        [pb clearContents];
        for (const ClipboardTarget& t : targets) {
            NSString* type = nsString(t.name);
            if (!type) continue;
            [pb setData:[NSData dataWithBytes:t.data.data() length:t.data.size()] forType:type];
        }
        ownChange_ = -1;
        return true;
    }

    // The pasteboard does not tell who read it: after our own write this is
    // 0 (unknown) until someone else writes.
    std::int64_t clipboardFetches() override {
        if (ownChange_ < 0 || clipboardChangeCount() != ownChange_) return -1;
        return 0;
    }

    void postPasteKeystroke() override {
        CGEventRef down = CGEventCreateKeyboardEvent(nullptr, kVK_ANSI_V, true);
        CGEventRef up = CGEventCreateKeyboardEvent(nullptr, kVK_ANSI_V, false);
        if (down && up) {
            CGEventSetFlags(down, kCGEventFlagMaskCommand);
            CGEventSetFlags(up, 0);
            CGEventPost(kCGHIDEventTap, down);
            CGEventPost(kCGHIDEventTap, up);
        }
        if (down) CFRelease(down);
        if (up) CFRelease(up);
    }

    bool openURL(std::string_view url) override {
        NSString* s = nsString(url);
        if (!s || [s length] == 0) return false;
        NSURL* u = [NSURL URLWithString:s];
        if (!u) return false;
        return [[NSWorkspace sharedWorkspace] openURL:u];
    }

    bool confirmDialog(std::string_view title, std::string_view text, std::string_view firstButton,
                       std::string_view secondButton) override {
        initApplication();
        [NSApp activateIgnoringOtherApps:YES];
        NSAlert* alert = [[NSAlert alloc] init];
        [alert setMessageText:nsStringOrEmpty(title)];
        [alert setInformativeText:nsStringOrEmpty(text)];
        [alert setAlertStyle:NSAlertStyleInformational];
        NSButton* first = [alert addButtonWithTitle:nsStringOrEmpty(firstButton)];
        NSButton* second = [alert addButtonWithTitle:nsStringOrEmpty(secondButton)];
        // Return answers the second button: agreeing takes a deliberate click.
        [first setKeyEquivalent:@""];
        [second setKeyEquivalent:@"\r"];
        const NSInteger response = [alert runModal];
        [alert release];
        return response == NSAlertFirstButtonReturn;
    }

  private:
    static NSImage* newImage(const BitmapPixels& bitmap) {
        NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                        pixelsWide:bitmap.width
                                                                        pixelsHigh:bitmap.height
                                                                     bitsPerSample:8
                                                                   samplesPerPixel:4
                                                                          hasAlpha:YES
                                                                          isPlanar:NO
                                                                    colorSpaceName:NSDeviceRGBColorSpace
                                                                       bytesPerRow:bitmap.width * 4
                                                                      bitsPerPixel:32];
        if (!rep || ![rep bitmapData]) {
            [rep release];
            return nil;
        }
        std::copy(bitmap.rgba.begin(), bitmap.rgba.end(), [rep bitmapData]);
        [rep setSize:NSMakeSize(bitmap.points.width, bitmap.points.height)];
        NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(bitmap.points.width, bitmap.points.height)];
        [image addRepresentation:rep];
        [rep release];
        // A template image: the menu bar tints it for light and dark.
        [image setTemplate:YES];
        return image;
    }

    static OSStatus onHotkey(EventHandlerCallRef, EventRef, void* self) {
        static_cast<MacShell*>(self)->sink_.hotkeyPressed();
        return noErr;
    }

    // Listen-only: the event goes on unchanged whatever happens here.
    static CGEventRef onInput(CGEventTapProxy, CGEventType type, CGEventRef event, void* data) {
        auto* self = static_cast<MacShell*>(data);
        if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
            // macOS switches a tap off when its run loop was late; turn it
            // back on, or the bubble would stop fading on input for good.
            if (self->tap_) CGEventTapEnable(self->tap_, true);
            return event;
        }
        self->inputActivity_ = true;
        return event;
    }

    ActionSink& sink_;
    MivraActionTarget* target_;
    bool initialised_ = false;
    NSStatusItem* statusItem_ = nil;
    EventHandlerRef handler_ = nullptr;
    EventHotKeyRef hotkey_ = nullptr;
    CFMachPortRef tap_ = nullptr;
    bool inputActivity_ = false;
    std::int64_t ownChange_ = -1;
};

}  // namespace

std::unique_ptr<Shell> makeShell(ActionSink& sink) { return std::make_unique<MacShell>(sink); }

}  // namespace mivra::platform::macos
