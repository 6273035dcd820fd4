#pragma once
// The agent's own connection to the X server for the process-wide hooks:
// the hot-key grab, raw input activity (XInput2), clipboard owner changes
// (XFixes), the synthetic paste keystroke (XTest), the pointer position and
// the previously active window. It is separate from GTK's connection so that
// selecting root-window events here never disturbs GTK's own selections.
// Its events are dispatched from the default GLib main context.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/geometry.hpp"

typedef struct _GSource GSource;
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace mivra::platform::linux_desktop {

// An X window id (XID); Xlib's own header is kept out of our headers since
// its macros (None, Status, ...) collide with ordinary names.
using XWindow = unsigned long;

class X11Connection {
  public:
    // nullptr when the display named by DISPLAY cannot be opened.
    static std::unique_ptr<X11Connection> open();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return dpy_; }

    // Makes sure errors on this connection are recorded rather than fatal,
    // also after GTK installed its own X error handler.
    static void claimErrors();

    std::optional<Point> pointer() const;

    // Grabs Ctrl+Shift+comma on the root window, also with Caps Lock and Num
    // Lock on. false (and nothing left grabbed) when another client holds it.
    bool grabHotkey(std::function<void()> onPress);

    // Selects raw key and button presses of the master devices.
    bool startInputMonitor();
    bool consumeInputActivity();

    // Counts owner changes of the CLIPBOARD selection. -1 without XFixes.
    bool watchClipboard();
    std::int64_t clipboardChanges() const { return clipboardWatched_ ? clipboardChanges_ : -1; }
    // From now on the window manager's own takes of the clipboard are not
    // counted: a Wayland compositor's X window manager takes it to mirror a
    // copy made in a Wayland program, which is read on the Wayland side (the
    // X copy may even refuse to be read while no X window has the focus).
    void skipWindowManagerClipboard() { skipWindowManagerClipboard_ = true; }

    // Ctrl down, V down, V up, Ctrl up, to whatever has the keyboard focus.
    bool postCtrlV();

    // Follows the window manager's active window so the keyboard can be
    // handed back to the last one that is not ours.
    void trackActiveWindow(std::function<bool(XWindow)> isOwnWindow);
    // Activates the remembered window (or gives up our focus when none).
    void activatePreviousWindow();

  private:
    explicit X11Connection(Display* dpy);
    friend struct X11Source;
    void dispatchPending();
    void handle(XEvent& ev);
    void refreshModifierKeys();
    XWindow readActiveWindow();
    // A window named in a root window property; 0 when unset.
    XWindow readRootWindowProperty(unsigned long atom);
    bool ownedByWindowManager(XWindow window);

    Display* dpy_;
    XWindow root_;
    GSource* source_ = nullptr;

    std::function<void()> onHotkey_;
    int hotkeyCode_ = 0;
    bool hotkeyGrabbed_ = false;

    int xiOpcode_ = -1;
    bool inputMonitored_ = false;
    bool activity_ = false;
    std::unordered_set<int> modifierKeys_;

    int xfixesEventBase_ = 0;
    bool clipboardWatched_ = false;
    std::int64_t clipboardChanges_ = 0;
    unsigned long clipboardAtom_ = 0;
    bool skipWindowManagerClipboard_ = false;
    unsigned long wmCheckAtom_ = 0;

    unsigned long activeWindowAtom_ = 0;
    std::function<bool(XWindow)> isOwnWindow_;
    XWindow previousWindow_ = 0;
};

}  // namespace mivra::platform::linux_desktop
