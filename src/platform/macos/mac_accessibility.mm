// Other applications' elements over the macOS Accessibility API
// (AXUIElement). Every element gets a short messaging timeout: the default
// is several seconds, and one hung application must not stall the loop that
// polls the focus.
#include <memory>
#include <set>

#include "platform/macos/ax_roles.hpp"
#include "platform/macos/mac_backend.hpp"
#include "platform/macos/mac_common.hpp"
#include "platform/macos/utf16_text.hpp"

namespace mivra::platform::macos {
namespace {

constexpr float kMessagingTimeoutSeconds = 0.5f;

// Owns one retain on a Core Foundation object.
class CFHolder {
  public:
    CFHolder() = default;
    explicit CFHolder(CFTypeRef adopted) : ref_(adopted) {}
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    ~CFHolder() {
        if (ref_) CFRelease(ref_);
    }
    CFTypeRef get() const { return ref_; }
    bool is(CFTypeID type) const { return ref_ && CFGetTypeID(ref_) == type; }

  private:
    CFTypeRef ref_ = nullptr;
};

class MacElement final : public Element {
  public:
    // Takes over the caller's retain on `element`.
    explicit MacElement(AXUIElementRef element) : element_(element) {
        AXUIElementSetMessagingTimeout(element_, kMessagingTimeoutSeconds);
    }
    ~MacElement() override { CFRelease(element_); }
    MacElement(const MacElement&) = delete;
    MacElement& operator=(const MacElement&) = delete;

    Role role() const override { return roleFromAx(rawRole()); }

    Role subrole() const override {
        Role sub = subroleFromAx(stringAttribute(CFSTR("AXSubrole")).value_or(""));
        if (sub == Role::None && role() == Role::SecureTextField) return Role::SecureTextField;
        return sub;
    }

    std::string rawRole() const override { return stringAttribute(CFSTR("AXRole")).value_or(""); }

    // Equal elements hash alike; with the process id that tells one text
    // element from another well enough to notice a change of field.
    std::string identity() const override {
        pid_t pid = 0;
        if (AXUIElementGetPid(element_, &pid) != 0) return "";
        return std::to_string(pid) + ":" + std::to_string(CFHash(element_));
    }

    std::optional<std::string> value() const override { return stringAttribute(CFSTR("AXValue")); }
    std::optional<std::string> selectedText() const override {
        return stringAttribute(CFSTR("AXSelectedText"));
    }
    std::optional<std::string> title() const override { return stringAttribute(CFSTR("AXTitle")); }

    std::optional<TextRange> selectedRange() const override {
        CFHolder v(copyAttribute(CFSTR("AXSelectedTextRange")));
        CFRange range;
        if (!v.is(AXValueGetTypeID()) ||
            !AXValueGetValue(static_cast<AXValueRef>(v.get()), kAXValueTypeCFRange, &range)) {
            return std::nullopt;
        }
        return TextRange{range.location, range.length};
    }

    std::optional<Rect> frame() const override {
        CFHolder position(copyAttribute(CFSTR("AXPosition")));
        CFHolder size(copyAttribute(CFSTR("AXSize")));
        CGPoint p;
        CGSize s;
        if (!position.is(AXValueGetTypeID()) || !size.is(AXValueGetTypeID()) ||
            !AXValueGetValue(static_cast<AXValueRef>(position.get()), kAXValueTypeCGPoint, &p) ||
            !AXValueGetValue(static_cast<AXValueRef>(size.get()), kAXValueTypeCGSize, &s)) {
            return std::nullopt;
        }
        // AX already answers in the global top-left space the interface speaks.
        return Rect{p.x, p.y, s.width, s.height};
    }

    std::optional<Rect> textBounds(TextRange range) const override {
        if (range.length == 0) {
            // A caret has no box of its own: ask for the character beside it.
            CFHolder v(copyAttribute(CFSTR("AXValue")));
            if (!v.is(CFStringGetTypeID())) return std::nullopt;
            const CFIndex length = CFStringGetLength(static_cast<CFStringRef>(v.get()));
            std::u16string units(static_cast<std::size_t>(length), u'\0');
            CFStringGetCharacters(static_cast<CFStringRef>(v.get()), CFRangeMake(0, length),
                                  reinterpret_cast<UniChar*>(units.data()));
            auto probe = caretProbe(units, range.location);
            if (!probe) return std::nullopt;
            range = *probe;
        }
        if (range.location < 0 || range.length < 0) return std::nullopt;
        CFRange cf = CFRangeMake(range.location, range.length);
        CFHolder parameter(AXValueCreate(kAXValueTypeCFRange, &cf));
        if (!parameter.get()) return std::nullopt;
        CFTypeRef out = nullptr;
        AXError err = AXUIElementCopyParameterizedAttributeValue(element_, CFSTR("AXBoundsForRange"),
                                                                 parameter.get(), &out);
        CFHolder bounds(err == kAXErrorSuccess ? out : nullptr);
        if (err != kAXErrorSuccess && out) CFRelease(out);
        CGRect r;
        if (!bounds.is(AXValueGetTypeID()) ||
            !AXValueGetValue(static_cast<AXValueRef>(bounds.get()), kAXValueTypeCGRect, &r)) {
            return std::nullopt;
        }
        return Rect{r.origin.x, r.origin.y, r.size.width, r.size.height};
    }

    std::unique_ptr<Element> parent() const override {
        CFTypeRef p = copyAttribute(CFSTR("AXParent"));
        if (!p) return nullptr;
        if (CFGetTypeID(p) != AXUIElementGetTypeID()) {
            CFRelease(p);
            return nullptr;
        }
        return std::make_unique<MacElement>(static_cast<AXUIElementRef>(p));
    }

    bool setValue(std::string_view text) override {
        CFStringRef s = createCFString(text);
        if (!s) return false;
        const bool ok = AXUIElementSetAttributeValue(element_, CFSTR("AXValue"), s) == kAXErrorSuccess;
        CFRelease(s);
        return ok;
    }

    // Selecting the range and replacing the selected text is how assistive
    // software types into Cocoa text views: the rest keeps its attributes and
    // the application records one undoable edit.
    bool replaceRange(TextRange range, std::string_view text) override {
        if (auto current = value(); current && !rangeFits(range, utf16Length(*current))) {
            return false;
        }
        CFStringRef s = createCFString(text);
        if (!s) return false;
        bool ok = setSelectedRange(range) &&
                  AXUIElementSetAttributeValue(element_, CFSTR("AXSelectedText"), s) ==
                      kAXErrorSuccess;
        CFRelease(s);
        return ok;
    }

    bool setSelectedRange(TextRange range) override {
        if (range.location < 0 || range.length < 0) return false;
        CFRange cf = CFRangeMake(range.location, range.length);
        AXValueRef v = AXValueCreate(kAXValueTypeCFRange, &cf);
        if (!v) return false;
        const bool ok =
            AXUIElementSetAttributeValue(element_, CFSTR("AXSelectedTextRange"), v) == kAXErrorSuccess;
        CFRelease(v);
        return ok;
    }

  private:
    static std::int64_t utf16Length(const std::string& text) {
        auto units = utf16FromUtf8(text);
        return units ? static_cast<std::int64_t>(units->size()) : 0;
    }

    // A retained attribute value, or nullptr.
    CFTypeRef copyAttribute(CFStringRef name) const CF_RETURNS_RETAINED {
        CFTypeRef out = nullptr;
        if (AXUIElementCopyAttributeValue(element_, name, &out) != kAXErrorSuccess) {
            if (out) CFRelease(out);
            return nullptr;
        }
        return out;
    }

    std::optional<std::string> stringAttribute(CFStringRef name) const {
        CFHolder v(copyAttribute(name));
        if (!v.is(CFStringGetTypeID())) return std::nullopt;
        return stdString(static_cast<CFStringRef>(v.get()));
    }

    AXUIElementRef element_;
};

// Whether `element` answers `attribute` with true.
bool isTrue(AXUIElementRef element, CFStringRef attribute) {
    CFTypeRef value = nullptr;
    const AXError err = AXUIElementCopyAttributeValue(element, attribute, &value);
    CFHolder held(value);
    return err == kAXErrorSuccess && held.is(CFBooleanGetTypeID()) &&
           CFBooleanGetValue(static_cast<CFBooleanRef>(held.get()));
}

class MacAccessibility final : public Accessibility {
  public:
    bool isTrusted(bool prompt) override {
        if (!prompt) return AXIsProcessTrustedWithOptions(nullptr);
        const void* keys[] = {kAXTrustedCheckOptionPrompt};
        const void* values[] = {kCFBooleanTrue};
        CFDictionaryRef options =
            CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        if (!options) return false;
        const bool trusted = AXIsProcessTrustedWithOptions(options);
        CFRelease(options);
        return trusted;
    }

    std::unique_ptr<Element> focusedElement() override {
        if (!AXIsProcessTrusted()) return nullptr;
        AXUIElementRef system = AXUIElementCreateSystemWide();
        if (!system) return nullptr;
        // On the system-wide element the timeout applies to every
        // application it asks on our behalf.
        AXUIElementSetMessagingTimeout(system, kMessagingTimeoutSeconds);
        exposeFocusedApplication(system);
        CFTypeRef focused = nullptr;
        AXError err = AXUIElementCopyAttributeValue(system, CFSTR("AXFocusedUIElement"), &focused);
        CFRelease(system);
        if (err != kAXErrorSuccess || !focused) {
            if (focused) CFRelease(focused);
            return nullptr;
        }
        if (CFGetTypeID(focused) != AXUIElementGetTypeID()) {
            CFRelease(focused);
            return nullptr;
        }
        return std::make_unique<MacElement>(static_cast<AXUIElementRef>(focused));
    }

  private:
    // Chromium and Electron build their accessibility tree only for
    // assistive software that asks: Electron on AXManualAccessibility,
    // Chromium on AXEnhancedUserInterface. Asked once per application (by
    // process), the first time it has the focus, and only where the
    // attribute is not true already. AXEnhancedUserInterface slows window
    // animations in some applications, so it is set only where the first
    // one is refused.
    void exposeFocusedApplication(AXUIElementRef system) {
        CFTypeRef focusedApp = nullptr;
        const AXError err =
            AXUIElementCopyAttributeValue(system, CFSTR("AXFocusedApplication"), &focusedApp);
        CFHolder app(focusedApp);
        if (err != kAXErrorSuccess || !app.is(AXUIElementGetTypeID())) return;
        const auto element = static_cast<AXUIElementRef>(app.get());
        pid_t pid = 0;
        if (AXUIElementGetPid(element, &pid) != kAXErrorSuccess || pid <= 0) return;
        if (!exposed_.insert(pid).second) return;
        AXUIElementSetMessagingTimeout(element, kMessagingTimeoutSeconds);
        if (isTrue(element, CFSTR("AXManualAccessibility"))) return;
        if (AXUIElementSetAttributeValue(element, CFSTR("AXManualAccessibility"), kCFBooleanTrue) ==
            kAXErrorSuccess) {
            return;
        }
        if (isTrue(element, CFSTR("AXEnhancedUserInterface"))) return;
        (void)AXUIElementSetAttributeValue(element, CFSTR("AXEnhancedUserInterface"),
                                           kCFBooleanTrue);
    }

  public:
    std::optional<Point> pointerPosition() override {
        // A null-source event carries the pointer in the global top-left space.
        CGEventRef event = CGEventCreate(nullptr);
        if (!event) return std::nullopt;
        CGPoint p = CGEventGetLocation(event);
        CFRelease(event);
        return Point{p.x, p.y};
    }

  private:
    // Processes already asked. A later process given a reused id is taken
    // for the old one: rare, and it only misses the setting.
    std::set<pid_t> exposed_;
};

}  // namespace

std::unique_ptr<Accessibility> makeAccessibility() { return std::make_unique<MacAccessibility>(); }

}  // namespace mivra::platform::macos
