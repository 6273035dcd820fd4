#pragma once
// The agent's own connection to the X server for the process-wide hooks:
// the hot-key grab, raw input activity (XInput2), clipboard owner changes
// (XFixes), the synthetic paste keystroke (XTest), the pointer position and
// the previously active window. It is separate from GTK's connection so that
// selecting root-window events here never disturbs GTK's own selections.
// Its events are dispatched from the default GLib main context.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/geometry.hpp"

typedef struct _GSource GSource;
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace mivra::platform::linux_desktop {

// An X window id (XID); Xlib's own header is kept out of our headers since
// its macros (None, Status, ...) collide with ordinary names.
using XWindow = unsigned long;

// A key event kept while the user's keys are held: the X key code, press or
// release, and the modifier state the server reported with it.
struct HeldKey {
    int keycode = 0;
    bool press = false;
    unsigned state = 0;
};

// A key event to fake (XTest) when the held keys are typed.
struct FakeKey {
    int keycode = 0;
    bool press = false;
    bool operator==(const FakeKey&) const = default;
};

// The keys that set each of the eight modifier bits (Shift, Lock, Control,
// Mod1 to Mod5), as the server's modifier mapping lists them.
using ModifierKeys = std::array<std::vector<int>, 8>;

// The key events that type `held` again. `active` is the modifier state
// when typing starts: modifier keys held down since before the hold, and
// locks. Nothing is left pressed at the end, and nothing is released that
// was not pressed here:
// - a release whose press is not in `held` is dropped (the application got
//   that press before the hold, or never will);
// - a press whose state has Shift, Control, Mod1, Mod4 or Mod5 that neither
//   `active` nor a modifier key pressed earlier in `held` gives gets that
//   modifier's first key pressed just before it and released just after
//   (the user pressed the modifier before the hold and let it go during it);
// - a key still down at the end is released there.
// Repeated presses of a key held down are kept: they are the user's auto
// repeat.
std::vector<FakeKey> PlanKeyReplay(const std::vector<HeldKey>& held, const ModifierKeys& modifiers,
                                   unsigned active);

// A top-level window of another client, in root coordinates, with the
// margins a client-side decorated window draws around its content (its
// shadow), as it says in _GTK_FRAME_EXTENTS: left, right, top, bottom.
struct ClientWindow {
    Rect bounds;
    std::optional<std::array<double, 4>> frameExtents;
};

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

    // Ctrl down, V down, V up, Ctrl up, to whatever has the keyboard focus,
    // also while keys are held (the keyboard is let go for those four).
    bool postCtrlV();

    // Grabs the keyboard and keeps every key event until releaseKeys(), which
    // types them again (see Shell::holdKeys). false, with nothing grabbed,
    // when another client holds the keyboard or the server has no XTest.
    bool holdKeys();
    void releaseKeys();
    // Between holdKeys() and the moment the kept keys are typed.
    bool keysHeld() const;

    // Follows the window manager's active window so the keyboard can be
    // handed back to the last one that is not ours.
    void trackActiveWindow(std::function<bool(XWindow)> isOwnWindow);
    // Activates the remembered window (or gives up our focus when none).
    void activatePreviousWindow();

    // The mapped top-level window of process `pid`: the one titled `title`,
    // else the one with the keyboard focus, else the first. nullopt when the
    // process shows none.
    std::optional<ClientWindow> windowOfProcess(std::int64_t pid, std::string_view title);

  private:
    class KeyHold;
    explicit X11Connection(Display* dpy);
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

    // Opened at the first hold, kept for the next ones.
    std::unique_ptr<KeyHold> hold_;
};

}  // namespace mivra::platform::linux_desktop
