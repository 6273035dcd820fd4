#pragma once
// Accessibility over AT-SPI2 (libatspi). The focused element is tracked from
// the service's focus events, which libatspi dispatches on the default GLib
// main context, i.e. while the shell pumps; when no usable event was seen, the
// active window is searched instead, and an object that reports typing while
// marked focused is taken (applications that report no focus changes).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/accessibility.hpp"

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _AtspiEventListener AtspiEventListener;
typedef struct _GDBusConnection GDBusConnection;
typedef struct DBusConnection DBusConnection;

namespace mivra::platform::linux_desktop {

class SessionLayer;

class AtspiAccessibility final : public Accessibility {
  public:
    // `session` serves the pointer position and places extents; it may be
    // null (then no position, and extents are taken as reported).
    explicit AtspiAccessibility(SessionLayer* session);
    ~AtspiAccessibility() override;

    bool isTrusted(bool prompt) override;
    std::unique_ptr<Element> focusedElement() override;
    std::optional<Point> pointerPosition() override;

    bool watchChanges() override;
    Changes takeChanges() override { return std::exchange(changes_, Changes{}); }
    bool reachable() const override;

    // Whether libatspi reached the accessibility bus.
    bool connected() const { return connected_; }

    // What to do when the accessibility bus comes back after it was lost.
    // libatspi cannot attach a running process to a new bus, so by default
    // the program starts itself again (same arguments), and the new process
    // says so in the log.
    void setBusReturnHandler(std::function<void()> handler);

  private:
    static void onFocusEvent(void* event, void* self);
    static void onChangeEvent(void* event, void* self);
    void listenForChanges();
    // Points the text reports' match rules at the application behind `acc`
    // (every application while there is none).
    void listenTo(AtspiAccessible* acc);
    void connect();
    // Notices a lost bus (once) and a returning one (at a bounded rate);
    // false while there is nothing to talk to.
    bool busUsable();
    void restartProgram();
    void rememberFocus(AtspiAccessible* source, bool focused);
    void setFocused(AtspiAccessible* acc);  // takes the reference
    AtspiAccessible* focusedIn(AtspiAccessible* root);
    // A text or caret report from `source` (not a reference).
    void noteTextReport(AtspiAccessible* source);
    void adoptCandidate();
    // Whether a search for the focus may run now (and counts it as run).
    bool searchDue();
    AtspiAccessible* searchActiveWindow();
    GDBusConnection* sessionBus();

    SessionLayer* layer_;
    bool connected_ = false;
    AtspiEventListener* listener_ = nullptr;
    AtspiEventListener* changeListener_ = nullptr;
    Changes changes_;
    AtspiAccessible* focused_ = nullptr;  // owned reference, from the last focus event
    GDBusConnection* session_ = nullptr;
    bool hintPrinted_ = false;
    DBusConnection* bus_ = nullptr;  // libatspi's connection, to notice it closing
    bool busLost_ = false;
    bool returnAnswered_ = false;  // the return handler ran; nothing more to do
    std::chrono::steady_clock::time_point lastBusCheck_{};
    std::function<void()> busReturned_;
    // Whether focused_ (or an ancestor) is something the reader can use.
    std::optional<bool> focusedUsable_;
    // Whether focused_, a one-line entry, holds paragraphs (asked once per focus).
    std::optional<bool> focusedHoldsBlocks_;
    std::chrono::steady_clock::time_point lastSearch_{};
    std::chrono::milliseconds searchPause_{};
    // The last object other than focused_ that reported text or caret
    // changes; owned reference.
    AtspiAccessible* candidate_ = nullptr;
    // Whose text reports the bus hands us: one application's unique bus
    // name, or every application's while the focus is unknown.
    std::optional<std::string> reportsFrom_;
};

}  // namespace mivra::platform::linux_desktop
