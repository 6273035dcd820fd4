#pragma once
// Accessibility over AT-SPI2 (libatspi). The focused element is tracked from
// the service's focus events, which libatspi dispatches on the default GLib
// main context, i.e. while the shell pumps; when no usable event was seen, the
// active window is searched instead.
#include <chrono>
#include <memory>
#include <optional>

#include "platform/accessibility.hpp"

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _AtspiEventListener AtspiEventListener;
typedef struct _GDBusConnection GDBusConnection;

namespace mivra::platform::linux_desktop {

class X11Connection;

class AtspiAccessibility final : public Accessibility {
  public:
    // `x11` serves the pointer position; it may be null (then no position).
    explicit AtspiAccessibility(X11Connection* x11);
    ~AtspiAccessibility() override;

    bool isTrusted(bool prompt) override;
    std::unique_ptr<Element> focusedElement() override;
    std::optional<Point> pointerPosition() override;

    // Whether libatspi reached the accessibility bus.
    bool connected() const { return connected_; }

  private:
    static void onFocusEvent(void* event, void* self);
    void rememberFocus(AtspiAccessible* source, bool focused);
    AtspiAccessible* searchActiveWindow();
    GDBusConnection* sessionBus();

    X11Connection* x11_;
    bool connected_ = false;
    AtspiEventListener* listener_ = nullptr;
    AtspiAccessible* focused_ = nullptr;  // owned reference, from the last focus event
    GDBusConnection* session_ = nullptr;
    bool hintPrinted_ = false;
    std::chrono::steady_clock::time_point lastFailedSearch_{};
};

}  // namespace mivra::platform::linux_desktop
