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
#include <string>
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

// A GLib source over a connection's socket that also notices events Xlib
// has already read into its queue; `dispatchAll` takes them all.
struct X11Source {
    GSource base;
    GPollFD fd;
    Display* dpy;
    void (*dispatchAll)(void* target);
    void* target;

    static gboolean prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        auto* self = reinterpret_cast<X11Source*>(s);
        return XEventsQueued(self->dpy, QueuedAlready) > 0;
    }
    static gboolean check(GSource* s) {
        auto* self = reinterpret_cast<X11Source*>(s);
        if (self->fd.revents & G_IO_IN) return XPending(self->dpy) > 0;
        return XEventsQueued(self->dpy, QueuedAlready) > 0;
    }
    static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
        auto* self = reinterpret_cast<X11Source*>(s);
        self->dispatchAll(self->target);
        return G_SOURCE_CONTINUE;
    }
};

static GSourceFuncs gX11SourceFuncs = {
    X11Source::prepare, X11Source::check, X11Source::dispatch, nullptr, nullptr, nullptr};

namespace {

GSource* attachSource(Display* dpy, const char* name, void (*dispatchAll)(void*), void* target) {
    GSource* source = g_source_new(&gX11SourceFuncs, sizeof(X11Source));
    auto* src = reinterpret_cast<X11Source*>(source);
    src->dpy = dpy;
    src->dispatchAll = dispatchAll;
    src->target = target;
    src->fd.fd = ConnectionNumber(dpy);
    src->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(source, &src->fd);
    g_source_set_name(source, name);
    g_source_attach(source, nullptr);
    return source;
}

// A program that never lets go must not cost the user the keyboard for
// longer than this.
constexpr guint kHoldLimitMs = 3000;
// How long the end of a hold waits for the keys pressed during it to come
// up. A press typed while its key is still down on the real keyboard is
// dropped by the server (the key is down already), so a key the user is in
// the middle of typing is typed once its release is in.
constexpr guint kLetGoWaitMs = 1000;
// The modifiers that last as long as their key is down; Lock and Num Lock's
// Mod2 are locked instead, and come back with the lock state.
constexpr unsigned kHeldModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;

ModifierKeys readModifierKeys(Display* dpy) {
    ModifierKeys keys;
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (KeyCode code = map->modifiermap[m * map->max_keypermod + k])
                    keys[std::size_t(m)].push_back(code);
        XFreeModifiermap(map);
    }
    return keys;
}

}  // namespace

std::vector<FakeKey> PlanKeyReplay(const std::vector<HeldKey>& held, const ModifierKeys& modifiers,
                                   unsigned active) {
    std::vector<FakeKey> out;
    std::vector<int> down;  // pressed here and not released yet, in order
    auto isDown = [&](int code) { return std::find(down.begin(), down.end(), code) != down.end(); };
    auto given = [&] {
        unsigned mods = active;
        for (std::size_t bit = 0; bit < modifiers.size(); ++bit)
            for (int code : modifiers[bit])
                if (isDown(code)) mods |= 1u << bit;
        return mods;
    };
    for (const HeldKey& key : held) {
        if (!key.press) {
            auto it = std::find(down.begin(), down.end(), key.keycode);
            if (it == down.end()) continue;
            down.erase(it);
            out.push_back({key.keycode, false});
            continue;
        }
        const unsigned missing = key.state & kHeldModifiers & ~given();
        std::vector<int> around;
        for (std::size_t bit = 0; bit < modifiers.size(); ++bit)
            if ((missing & (1u << bit)) && !modifiers[bit].empty() &&
                modifiers[bit].front() != key.keycode)
                around.push_back(modifiers[bit].front());
        for (int code : around) out.push_back({code, true});
        out.push_back({key.keycode, true});
        for (auto it = around.rbegin(); it != around.rend(); ++it) out.push_back({*it, false});
        if (!isDown(key.keycode)) down.push_back(key.keycode);
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) out.push_back({*it, false});
    return out;
}

// The keyboard grab of a hold, on a connection of its own: the kept events
// then never meet the hot key's handler on the main connection (a hot key
// pressed during a hold is typed with the rest and reaches the grab after
// them), and the grab, the paste and the typing share one request stream,
// which the server carries out in order.
class X11Connection::KeyHold {
  public:
    static std::unique_ptr<KeyHold> open(const char* displayName) {
        Display* dpy = XOpenDisplay(displayName);
        if (!dpy) return nullptr;
        return std::unique_ptr<KeyHold>(new KeyHold(dpy));
    }

    ~KeyHold() {
        stopTimer(limitTimer_);
        stopTimer(waitTimer_);
        if (held_) XUngrabKeyboard(dpy_, CurrentTime);
        g_source_destroy(source_);
        g_source_unref(source_);
        XCloseDisplay(dpy_);
        std::erase(gOurDisplays, dpy_);
    }

    bool held() const { return held_; }

    bool hold() {
        if (held_) {
            // The next write came before the last one's keys were typed: they
            // stay kept, behind this one.
            if (releasing_) {
                releasing_ = false;
                stopTimer(waitTimer_);
                stopTimer(limitTimer_);
                limitTimer_ = g_timeout_add(kHoldLimitMs, onHoldLimit, this);
            }
            return true;
        }
        if (!xtest_ || !ctrl_ || !v_) return false;
        // On the focused window itself: the server then reports no focus
        // change through XInput 2 (GTK 3 sees none), and at most a FocusOut
        // and FocusIn in grab mode at once to clients of the core events. A
        // grab anywhere else (the root) takes the focus away from the
        // application for the whole hold: GTK drops the focused state that
        // accessibility reports, and the write's reads no longer find the
        // field.
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        if (!((focus > PointerRoot && grab(focus)) || grab(root_))) return false;
        XkbStateRec state;
        lockedAtHold_ = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success ? state.locked_mods : 0;
        keys_.clear();
        down_.clear();
        held_ = true;
        limitTimer_ = g_timeout_add(kHoldLimitMs, onHoldLimit, this);
        return true;
    }

    void release() {
        if (!held_ || releasing_) return;
        releasing_ = true;
        XSync(dpy_, False);
        dispatchPending();
        if (!held_) return;
        if (down_.empty())
            finish();
        else
            waitTimer_ = g_timeout_add(kLetGoWaitMs, onLetGoWait, this);
    }

    // Lets the keyboard go for the paste keystroke alone. The grab comes
    // back in the same write to the server (XGrabKeyboard waits for its
    // reply, which sends what is queued before it): a key can slip through
    // only while the server handles these six requests.
    // Other clients wait meanwhile (the server is grabbed): keys faked by
    // another program, as xdotool or an input method does, cannot come in
    // between.
    bool postCtrlV() {
        XGrabServer(dpy_);
        XUngrabKeyboard(dpy_, CurrentTime);
        XTestFakeKeyEvent(dpy_, ctrl_, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, v_, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, v_, False, CurrentTime);
        XTestFakeKeyEvent(dpy_, ctrl_, False, CurrentTime);
        // Without the grab back (the window went, another client took the
        // keyboard), keys reach the application again; what was kept is
        // still typed at the release.
        if (!grab(grabWindow_)) grab(root_);
        XUngrabServer(dpy_);
        XFlush(dpy_);
        return true;
    }

  private:
    explicit KeyHold(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
        gOurDisplays.push_back(dpy_);
        int event = 0, error = 0, major = 0, minor = 0;
        xtest_ = XTestQueryExtension(dpy_, &event, &error, &major, &minor);
        ctrl_ = XKeysymToKeycode(dpy_, XK_Control_L);
        v_ = XKeysymToKeycode(dpy_, XK_v);
        source_ = attachSource(
            dpy_, "mivra-x11-hold",
            [](void* self) { static_cast<KeyHold*>(self)->dispatchPending(); }, this);
    }

    bool grab(Window window) {
        claimErrorHandler();
        gLastError = 0;
        // Xlib answers GrabSuccess when the request failed with an error
        // (a window destroyed meanwhile): the error tells.
        const int status =
            XGrabKeyboard(dpy_, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        const bool ok = status == GrabSuccess && gLastError == 0;
        gLastError = 0;
        if (ok) grabWindow_ = window;
        return ok;
    }

    void dispatchPending() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            record(ev);
        }
        // Judged on everything that came in: a key up for a moment within a
        // burst of typing is not the end of it.
        if (releasing_ && held_ && down_.empty()) finish();
    }

    void record(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            return;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease) return;
        const bool press = ev.type == KeyPress;
        const int code = int(ev.xkey.keycode);
        keys_.push_back({code, press, ev.xkey.state});
        if (press)
            down_.insert(code);
        else
            down_.erase(code);
    }

    // `force`: the wait for keys to come up, or the hold itself, ran out.
    void finish(bool force = false) {
        // From here until the kept keys are typed, no other client is
        // served: keys another program fakes meanwhile (xdotool, an input
        // method) come after them, not in between.
        XGrabServer(dpy_);
        XSync(dpy_, False);
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            record(ev);
        }
        // A key went down since the hold was told to end: its press would be
        // dropped while it is down, so its release is waited for first.
        if (!force && !down_.empty()) {
            XUngrabServer(dpy_);
            XFlush(dpy_);
            releasing_ = true;
            if (!waitTimer_) waitTimer_ = g_timeout_add(kLetGoWaitMs, onLetGoWait, this);
            return;
        }
        stopTimer(limitTimer_);
        stopTimer(waitTimer_);
        held_ = false;
        releasing_ = false;
        XUngrabKeyboard(dpy_, CurrentTime);
        // Every key event from before the ungrab is in once its reply is.
        XSync(dpy_, False);
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            record(ev);
        }
        // A lock key pressed during the hold already switched its lock;
        // typing it again switches it once more. The locks go back to how the
        // hold found them so that the typed keys set them as the user did.
        unsigned active = lockedAtHold_;
        XkbStateRec state;
        if (XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
            if (state.locked_mods != lockedAtHold_)
                XkbLockModifiers(dpy_, XkbUseCoreKbd, 0xff, lockedAtHold_);
            active |= state.base_mods | state.latched_mods;
        }
        for (const FakeKey& key : PlanKeyReplay(keys_, readModifierKeys(dpy_), active))
            XTestFakeKeyEvent(dpy_, unsigned(key.keycode), key.press, CurrentTime);
        XUngrabServer(dpy_);
        XFlush(dpy_);
        keys_.clear();
        down_.clear();
    }

    static gboolean onHoldLimit(gpointer self) {
        auto* hold = static_cast<KeyHold*>(self);
        hold->limitTimer_ = 0;
        hold->finish();
        return G_SOURCE_REMOVE;
    }

    static gboolean onLetGoWait(gpointer self) {
        auto* hold = static_cast<KeyHold*>(self);
        hold->waitTimer_ = 0;
        hold->finish(true);
        return G_SOURCE_REMOVE;
    }

    static void stopTimer(guint& id) {
        if (id) g_source_remove(id);
        id = 0;
    }

    Display* dpy_;
    Window root_;
    GSource* source_ = nullptr;
    bool xtest_ = false;
    KeyCode ctrl_ = 0;
    KeyCode v_ = 0;
    bool held_ = false;
    // releaseKeys came; waiting for keys pressed during the hold to come up.
    bool releasing_ = false;
    Window grabWindow_ = 0;
    unsigned lockedAtHold_ = 0;
    std::vector<HeldKey> keys_;
    std::unordered_set<int> down_;  // pressed during the hold and still down
    guint limitTimer_ = 0;
    guint waitTimer_ = 0;
};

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
    source_ = attachSource(
        dpy_, "mivra-x11", [](void* self) { static_cast<X11Connection*>(self)->dispatchPending(); },
        this);
}

X11Connection::~X11Connection() {
    hold_.reset();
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
    if (hold_ && hold_->held()) return hold_->postCtrlV();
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

bool X11Connection::holdKeys() {
    if (!hold_) hold_ = KeyHold::open(DisplayString(dpy_));
    return hold_ && hold_->hold();
}

void X11Connection::releaseKeys() {
    if (hold_) hold_->release();
}

bool X11Connection::keysHeld() const { return hold_ && hold_->held(); }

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

namespace {

// The 32-bit values of property `atom` of `w` (as longs, Xlib's format 32).
std::vector<long> cardinals(Display* dpy, Window w, Atom atom, Atom wanted, long most) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy, w, atom, 0, most, False, wanted, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (type == wanted && format == 32) {
            auto* v = reinterpret_cast<long*>(data);
            out.assign(v, v + count);
        }
        XFree(data);
    }
    return out;
}

std::string windowTitle(Display* dpy, Window w, Atom netName, Atom utf8) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    return out;
}

}  // namespace

std::optional<ClientWindow> X11Connection::windowOfProcess(std::int64_t pid,
                                                           std::string_view title) {
    if (pid <= 0) return std::nullopt;
    claimErrorHandler();
    gLastError = 0;
    const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    const Atom clients = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
    const Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom extentsAtom = XInternAtom(dpy_, "_GTK_FRAME_EXTENTS", False);
    // A window manager lists the clients' own windows; without one they
    // are the root's children.
    std::vector<Window> candidates;
    for (long w : cardinals(dpy_, root_, clients, XA_WINDOW, 4096)) candidates.push_back(Window(w));
    if (candidates.empty()) {
        Window rootRet = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy_, root_, &rootRet, &parent, &children, &n) && children) {
            candidates.assign(children, children + n);
            XFree(children);
        }
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    Window pick = 0;
    int pickScore = -1;
    for (Window w : candidates) {
        const auto p = cardinals(dpy_, w, pidAtom, XA_CARDINAL, 1);
        if (p.empty() || std::int64_t(static_cast<unsigned long>(p[0])) != pid) continue;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, w, &attrs) || attrs.map_state != IsViewable) continue;
        const int score =
            (!title.empty() && windowTitle(dpy_, w, netName, utf8) == title) * 2 + (w == focus);
        if (score > pickScore) {
            pick = w;
            pickScore = score;
        }
    }
    std::optional<ClientWindow> out;
    XWindowAttributes attrs;
    int x = 0, y = 0;
    Window child = 0;
    if (pick && XGetWindowAttributes(dpy_, pick, &attrs) &&
        XTranslateCoordinates(dpy_, pick, root_, 0, 0, &x, &y, &child)) {
        ClientWindow cw;
        cw.bounds = Rect{double(x), double(y), double(attrs.width), double(attrs.height)};
        const auto e = cardinals(dpy_, pick, extentsAtom, XA_CARDINAL, 4);
        if (e.size() == 4)
            cw.frameExtents =
                std::array<double, 4>{double(e[0]), double(e[1]), double(e[2]), double(e[3])};
        out = cw;
    }
    XSync(dpy_, False);
    if (gLastError) out.reset();  // the window went away while we looked
    gLastError = 0;
    return out;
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
