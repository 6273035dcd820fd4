// The process-wide macOS services: the accessory application and its event
// pump, the status item, the Carbon hot key, the listen-only event tap, the
// general pasteboard, the synthetic Cmd+V, links and the modal dialog.
#import <Carbon/Carbon.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/macos/key_layout.hpp"
#include "platform/macos/mac_backend.hpp"
#include "platform/macos/mac_common.hpp"
#include "platform/macos/pasteboard_items.hpp"
#include "platform/macos/status_image.hpp"

namespace mivra::platform::macos {
namespace {

// Password managers mark what they copy with these types
// (nspasteboard.org); such content is never read.
NSString* const kConcealedType = @"org.nspasteboard.ConcealedType";
NSString* const kTransientType = @"org.nspasteboard.TransientType";
NSString* const kTextType = @"public.utf8-plain-text";

constexpr OSType kHotkeySignature = 'Mvra';

// A listen-only tap sees mouse buttons with the Accessibility grant alone;
// other applications' keys need Input Monitoring as well.
constexpr CGEventMask kMouseMask = CGEventMaskBit(kCGEventLeftMouseDown) |
                                   CGEventMaskBit(kCGEventRightMouseDown) |
                                   CGEventMaskBit(kCGEventOtherMouseDown);
constexpr CGEventMask kKeyMask = CGEventMaskBit(kCGEventKeyDown);

// What a key types with Command held in the layout `source` (Command, as
// "Dvorak - QWERTY Command" shows, can change the letter); an empty
// translator when the source carries no Unicode layout. Valid while
// `source` is.
KeyTranslator commandKeyTranslator(TISInputSourceRef source) {
    if (!source) return {};
    auto data =
        static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (!data || CFGetTypeID(data) != CFDataGetTypeID()) return {};
    const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    const UInt32 keyboard = LMGetKbdType();
    return [layout, keyboard](std::uint16_t code) -> std::optional<std::u16string> {
        UInt32 dead = 0;
        UniChar chars[4];
        UniCharCount length = 0;
        if (UCKeyTranslate(layout, code, kUCKeyActionDown, (cmdKey >> 8) & 0xFF, keyboard,
                           kUCKeyTranslateNoDeadKeysMask, &dead, 4, &length, chars) != noErr) {
            return std::nullopt;
        }
        return std::u16string(chars, chars + std::min<UniCharCount>(length, 4));
    };
}

// The key that types "v" with Command in the current layout, else in the
// current ASCII-capable one (a Cyrillic or Greek layout has no "v"), else
// the ANSI "V" position.
CGKeyCode pasteKeyCode() {
    TISInputSourceRef current = TISCopyCurrentKeyboardLayoutInputSource();
    TISInputSourceRef ascii = TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
    const KeyTranslator layouts[] = {commandKeyTranslator(current), commandKeyTranslator(ascii)};
    const CGKeyCode code = keyCodeTyping(u'v', layouts, kVK_ANSI_V);
    if (current) CFRelease(current);
    if (ascii) CFRelease(ascii);
    return code;
}

class MacShell final : public Shell {
  public:
    explicit MacShell(ActionSink& sink) : sink_(sink), target_([[MivraActionTarget alloc] init]) {
        target_->sink = &sink;
    }
    ~MacShell() override {
        target_->sink = nullptr;
        // Nothing of ours may call back into a destroyed shell: the hot key,
        // its handler and the tap's run-loop source all go.
        if (hotkey_) UnregisterEventHotKey(hotkey_);
        if (handler_) RemoveEventHandler(handler_);
        if (handlerUPP_) DisposeEventHandlerUPP(handlerUPP_);
        removeTap();
        if (statusItem_) {
            [[NSStatusBar systemStatusBar] removeStatusItem:statusItem_];
            [statusItem_ release];
        }
        [target_ release];
        if (tickPool_) [tickPool_ drain];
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
        tickPool_ = [[NSAutoreleasePool alloc] init];
        return true;
    }

    // The main loop pumps once a tick. What the tick autoreleased in any
    // call into Cocoa between two pumps (through every service) went into
    // the pool opened by the last pump, and goes now.
    void pump(double seconds) override {
        if (tickPool_) {
            [tickPool_ drain];
            tickPool_ = [[NSAutoreleasePool alloc] init];
        }
        ScopedPool pool;
        (void)CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true);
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
            if (!handlerUPP_) handlerUPP_ = NewEventHandlerUPP(&onHotkey);
            if (InstallEventHandler(GetEventDispatcherTarget(), handlerUPP_, 1, &spec, this,
                                    &handler_) != noErr) {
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

    // Called again after a failure (the main loop retries): once Input
    // Monitoring is granted, the mouse-only tap gives way to one that also
    // sees keys.
    bool startInputMonitor() override {
        if (tap_ && tapSeesKeys_) return true;
        const bool keysAllowed = CGPreflightListenEventAccess();
        if (!keysAllowed && !askedListen_) {
            // The system asks the user once; later requests show nothing.
            askedListen_ = true;
            (void)CGRequestListenEventAccess();
        }
        if (tap_ && !keysAllowed) return false;
        removeTap();
        if (!installTap(keysAllowed ? kMouseMask | kKeyMask : kMouseMask)) return false;
        tapSeesKeys_ = keysAllowed;
        return keysAllowed;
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

        ScopedPool pool;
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
            [mi setHidden:(entry.visible ? NO : YES)];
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
        ScopedPool pool;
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

    bool writeClipboard(std::string_view text) override { return writeText(text, false); }

    bool writeClipboardForPaste(std::string_view text) override { return writeText(text, true); }

    bool clearClipboard() override {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        [pb clearContents];
        return true;
    }

    // Item by item: several copied files (or a text with its rich forms
    // beside an image) come back as the items they were.
    std::optional<std::vector<ClipboardTarget>> saveClipboard() override {
        ScopedPool pool;
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return std::nullopt;
        std::vector<PasteboardItemRecord> records;
        NSArray* items = [pb pasteboardItems];
        for (NSUInteger i = 0; i < [items count]; ++i) {
            NSPasteboardItem* item = [items objectAtIndex:i];
            NSArray* types = [item types];
            PasteboardItemRecord record;
            for (NSUInteger k = 0; k < [types count]; ++k) {
                NSString* type = [types objectAtIndex:k];
                NSData* data = [item dataForType:type];
                if (!data) continue;
                record.forms.emplace_back(
                    stdString(type),
                    std::string(static_cast<const char*>([data bytes]), [data length]));
            }
            records.push_back(std::move(record));
        }
        return targetsFromItems(records);
    }

    bool restoreClipboard(const std::vector<ClipboardTarget>& targets) override {
        ScopedPool pool;
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        NSMutableArray* objects = [NSMutableArray array];
        for (const PasteboardItemRecord& record : itemsFromTargets(targets)) {
            NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
            for (const auto& [name, data] : record.forms) {
                NSString* type = nsString(name);
                if (!type) continue;
                [item setData:[NSData dataWithBytes:data.data() length:data.size()] forType:type];
            }
            if ([[item types] count] > 0) [objects addObject:item];
            [item release];
        }
        [pb clearContents];
        ownChange_ = -1;
        return [objects count] == 0 || [pb writeObjects:objects];
    }

    // The pasteboard does not tell who read it: after our own write this is
    // 0 (unknown) until someone else writes.
    std::int64_t clipboardFetches() override {
        if (ownChange_ < 0 || clipboardChangeCount() != ownChange_) return -1;
        return 0;
    }

    void postPasteKeystroke() override {
        const CGKeyCode v = pasteKeyCode();
        CGEventRef down = CGEventCreateKeyboardEvent(nullptr, v, true);
        CGEventRef up = CGEventCreateKeyboardEvent(nullptr, v, false);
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
        ScopedPool pool;
        NSString* s = nsString(url);
        if (!s || [s length] == 0) return false;
        NSURL* u = [NSURL URLWithString:s];
        if (!u) return false;
        return [[NSWorkspace sharedWorkspace] openURL:u];
    }

    bool confirmDialog(std::string_view title, std::string_view text, std::string_view firstButton,
                       std::string_view secondButton) override {
        initApplication();
        ScopedPool pool;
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
    // Our own paste is marked transient (nspasteboard.org), so that
    // clipboard managers leave it out of the user's history: the user's
    // own content comes back right after it.
    bool writeText(std::string_view text, bool transient) {
        ScopedPool pool;
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        if (!pb) return false;
        [pb clearContents];
        ownChange_ = -1;
        NSString* s = nsString(text);
        if (!s) return false;
        NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
        BOOL ok = [item setString:s forType:kTextType];
        if (ok && transient) ok = [item setData:[NSData data] forType:kTransientType];
        ok = ok && [pb writeObjects:[NSArray arrayWithObject:item]];
        [item release];
        if (!ok) return false;
        ownChange_ = static_cast<std::int64_t>([pb changeCount]);
        return true;
    }

    bool installTap(CGEventMask mask) {
        CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap,
                                             kCGEventTapOptionListenOnly, mask, &onInput, this);
        if (!tap) return false;
        CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
        if (!source) {
            CFMachPortInvalidate(tap);
            CFRelease(tap);
            return false;
        }
        CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
        CGEventTapEnable(tap, true);
        tap_ = tap;
        tapSource_ = source;
        return true;
    }

    void removeTap() {
        if (tapSource_) {
            CFRunLoopRemoveSource(CFRunLoopGetMain(), tapSource_, kCFRunLoopCommonModes);
            CFRelease(tapSource_);
            tapSource_ = nullptr;
        }
        if (tap_) {
            CGEventTapEnable(tap_, false);
            CFMachPortInvalidate(tap_);
            CFRelease(tap_);
            tap_ = nullptr;
        }
        tapSeesKeys_ = false;
    }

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
    NSAutoreleasePool* tickPool_ = nil;
    EventHandlerUPP handlerUPP_ = nullptr;
    EventHandlerRef handler_ = nullptr;
    EventHotKeyRef hotkey_ = nullptr;
    CFMachPortRef tap_ = nullptr;
    CFRunLoopSourceRef tapSource_ = nullptr;
    bool tapSeesKeys_ = false;
    bool askedListen_ = false;
    bool inputActivity_ = false;
    std::int64_t ownChange_ = -1;
};

}  // namespace

std::unique_ptr<Shell> makeShell(ActionSink& sink) { return std::make_unique<MacShell>(sink); }

}  // namespace mivra::platform::macos
