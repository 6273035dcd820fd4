#include "platform/linux/x11_connection.hpp"

#include "platform/linux/x11_resource_mask.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace mivra::platform::linux_desktop {
namespace {

// X errors are reported through one process-wide handler. Errors on our
// connection are expected (a key someone else grabbed gives BadAccess) and
// are recorded instead of ending the process; the rest go to whoever
// installed a handler before us (GDK).
std::vector<Display*> gOurDisplays;
int gLastError = 0;
XErrorHandler gPreviousHandler = nullptr;

int onXError(Display* dpy, XErrorEvent* ev) {
    if (std::find(gOurDisplays.begin(), gOurDisplays.end(), dpy) != gOurDisplays.end()) {
        gLastError = ev->error_code;
        return 0;
    }
    return gPreviousHandler ? gPreviousHandler(dpy, ev) : 0;
}

// GDK installs its own handler during start-up, possibly after ours, and it
// ends the process on errors it did not expect: take ours back before every
// request that may fail, chaining to whatever was there.
void claimErrorHandler() {
    XErrorHandler previous = XSetErrorHandler(onXError);
    if (previous != onXError) gPreviousHandler = previous;
}

}  // namespace

// A GLib source over the connection's socket that also notices events Xlib
// has already read into its queue.
struct X11Source {
    GSource base;
    GPollFD fd;
    X11Connection* owner;

    static gboolean prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        auto* self = reinterpret_cast<X11Source*>(s);
        return XEventsQueued(self->owner->dpy_, QueuedAlready) > 0;
    }
    static gboolean check(GSource* s) {
        auto* self = reinterpret_cast<X11Source*>(s);
        if (self->fd.revents & G_IO_IN) return XPending(self->owner->dpy_) > 0;
        return XEventsQueued(self->owner->dpy_, QueuedAlready) > 0;
    }
    static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
        reinterpret_cast<X11Source*>(s)->owner->dispatchPending();
        return G_SOURCE_CONTINUE;
    }
};

static GSourceFuncs gX11SourceFuncs = {
    X11Source::prepare, X11Source::check, X11Source::dispatch, nullptr, nullptr, nullptr};

std::unique_ptr<X11Connection> X11Connection::open() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(dpy));
}

X11Connection::X11Connection(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    gOurDisplays.push_back(dpy_);
    claimErrorHandler();
    clipboardAtom_ = XInternAtom(dpy_, "CLIPBOARD", False);
    activeWindowAtom_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    wmCheckAtom_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    source_ = g_source_new(&gX11SourceFuncs, sizeof(X11Source));
    auto* src = reinterpret_cast<X11Source*>(source_);
    src->owner = this;
    src->fd.fd = ConnectionNumber(dpy_);
    src->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(source_, &src->fd);
    g_source_set_name(source_, "mivra-x11");
    g_source_attach(source_, nullptr);
}

X11Connection::~X11Connection() {
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    XCloseDisplay(dpy_);
    std::erase(gOurDisplays, dpy_);
}

std::optional<Point> X11Connection::pointer() const {
    Window rootReturn, child;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask))
        return std::nullopt;
    return Point{double(rootX), double(rootY)};
}

bool X11Connection::grabHotkey(std::function<void()> onPress) {
    if (hotkeyGrabbed_) return true;
    hotkeyCode_ = XKeysymToKeycode(dpy_, XK_comma);
    if (hotkeyCode_ == 0) return false;
    refreshModifierKeys();
    // Caps Lock and Num Lock are modifiers too: grab every combination so the
    // hot key works whichever of them is on.
    unsigned numLock = 0;
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
        KeyCode nl = XKeysymToKeycode(dpy_, XK_Num_Lock);
        for (int m = 0; m < 8 && nl; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == nl) numLock = 1u << m;
        XFreeModifiermap(map);
    }
    const unsigned base = ControlMask | ShiftMask;
    std::vector<unsigned> variants = {base, base | LockMask};
    if (numLock) {
        variants.push_back(base | numLock);
        variants.push_back(base | numLock | LockMask);
    }
    claimErrorHandler();
    XSync(dpy_, False);
    gLastError = 0;
    for (unsigned mods : variants)
        XGrabKey(dpy_, hotkeyCode_, mods, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    if (gLastError != 0) {
        for (unsigned mods : variants) XUngrabKey(dpy_, hotkeyCode_, mods, root_);
        XSync(dpy_, False);
        gLastError = 0;
        return false;
    }
    onHotkey_ = std::move(onPress);
    hotkeyGrabbed_ = true;
    return true;
}

bool X11Connection::startInputMonitor() {
    if (inputMonitored_) return true;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error)) return false;
    int major = 2, minor = 1;
    if (XIQueryVersion(dpy_, &major, &minor) != Success) return false;
    refreshModifierKeys();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask;
    // Master devices only: a slave device reports every press a second time.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    claimErrorHandler();
    gLastError = 0;
    XISelectEvents(dpy_, root_, &mask, 1);
    XSync(dpy_, False);
    if (gLastError != 0) return gLastError = 0, false;
    inputMonitored_ = true;
    return true;
}

bool X11Connection::consumeInputActivity() { return std::exchange(activity_, false); }

bool X11Connection::watchClipboard() {
    if (clipboardWatched_) return true;
    int error = 0;
    if (!XFixesQueryExtension(dpy_, &xfixesEventBase_, &error)) return false;
    int major = 1, minor = 0;
    XFixesQueryVersion(dpy_, &major, &minor);
    // CLIPBOARD only: PRIMARY changes with every selection the user makes.
    XFixesSelectSelectionInput(dpy_, root_, clipboardAtom_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // A round trip: a copy made by another client right after this returns
    // must already be seen (the server orders requests only per client).
    XSync(dpy_, False);
    clipboardWatched_ = true;
    return true;
}

void X11Connection::claimErrors() { claimErrorHandler(); }

bool X11Connection::ownedByWindowManager(XWindow window) {
    // The window manager names a window of its own on the root window; every
    // window one client creates shares the client's part of the id, the bits
    // above the server's resource mask. Read each time: a compositor may
    // start its X server (and window manager) again.
    const XWindow check = readRootWindowProperty(wmCheckAtom_);
    if (!check) return false;
    const XWindow mask = ResourceIdMask(dpy_);
    return (window & ~mask) == (check & ~mask);
}

bool X11Connection::postCtrlV() {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) return false;
    KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(dpy_, XK_v);
    if (!ctrl || !v) return false;
    XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, v, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, v, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
    XFlush(dpy_);
    return true;
}

void X11Connection::trackActiveWindow(std::function<bool(XWindow)> isOwnWindow) {
    isOwnWindow_ = std::move(isOwnWindow);
    XWindowAttributes attrs;
    long mask = PropertyChangeMask;
    if (XGetWindowAttributes(dpy_, root_, &attrs)) mask |= attrs.your_event_mask;
    XSelectInput(dpy_, root_, mask);
    Window w = readActiveWindow();
    if (w && !isOwnWindow_(w)) previousWindow_ = w;
    XFlush(dpy_);
}

XWindow X11Connection::readActiveWindow() { return readRootWindowProperty(activeWindowAtom_); }

XWindow X11Connection::readRootWindowProperty(unsigned long atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(dpy_, root_, atom, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1)
            w = Window(reinterpret_cast<unsigned long*>(data)[0]);
        XFree(data);
    }
    return w;
}

void X11Connection::activatePreviousWindow() {
    Window target = previousWindow_;
    claimErrorHandler();
    gLastError = 0;
    if (target && readActiveWindow() != 0) {
        // A window manager runs: ask it, as a pager would.
        XEvent ev = {};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = target;
        ev.xclient.message_type = activeWindowAtom_;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        if (focus > PointerRoot && isOwnWindow_ && isOwnWindow_(focus))
            XSetInputFocus(dpy_, target ? target : PointerRoot, RevertToPointerRoot, CurrentTime);
    }
    XSync(dpy_, False);
    gLastError = 0;
}

void X11Connection::refreshModifierKeys() {
    modifierKeys_.clear();
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i)
            if (map->modifiermap[i]) modifierKeys_.insert(map->modifiermap[i]);
        XFreeModifiermap(map);
    }
}

void X11Connection::dispatchPending() {
    while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
    }
}

void X11Connection::handle(XEvent& ev) {
    if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
        if (XGetEventData(dpy_, &ev.xcookie)) {
            auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
            // Only whether something was pressed is kept. The key is looked
            // at solely to leave out modifier keys, the button to leave out
            // the wheel (buttons 4 to 7 are scrolling).
            if (ev.xcookie.evtype == XI_RawKeyPress && !modifierKeys_.contains(raw->detail))
                activity_ = true;
            else if (ev.xcookie.evtype == XI_RawButtonPress && (raw->detail < 4 || raw->detail > 7))
                activity_ = true;
            XFreeEventData(dpy_, &ev.xcookie);
        }
        return;
    }
    if (clipboardWatched_ && ev.type == xfixesEventBase_ + XFixesSelectionNotify) {
        auto* sel = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
        if (sel->selection != clipboardAtom_) return;
        if (skipWindowManagerClipboard_ && sel->owner && ownedByWindowManager(sel->owner)) return;
        ++clipboardChanges_;
        return;
    }
    switch (ev.type) {
        case KeyPress:
            if (hotkeyGrabbed_ && int(ev.xkey.keycode) == hotkeyCode_ &&
                (ev.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask)) ==
                    (ControlMask | ShiftMask) &&
                onHotkey_)
                onHotkey_();
            break;
        case MappingNotify:
            XRefreshKeyboardMapping(&ev.xmapping);
            refreshModifierKeys();
            break;
        case PropertyNotify:
            if (ev.xproperty.atom == activeWindowAtom_ && isOwnWindow_) {
                Window w = readActiveWindow();
                if (w && !isOwnWindow_(w)) previousWindow_ = w;
            }
            break;
        default:
            break;
    }
}

}  // namespace mivra::platform::linux_desktop
