#pragma once
// What the X server can and cannot see of the user's session. The agent is
// always an X client (XWayland in a Wayland session) and always reads text
// through AT-SPI; in a Wayland session the X server knows nothing of the
// Wayland clients' windows, the pointer over them or the keys they get. A
// session layer supplies those pieces from whatever the desktop offers
// (a GNOME Shell extension and portals, wlroots protocols and IPC), chosen
// once at start-up, and plain X11 everywhere else.
//
// Threads: UI thread only. Replies from the desktop arrive on the default
// GLib main context, i.e. while the shell pumps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/shell.hpp"

namespace mivra::platform::linux_desktop {

class X11Connection;

enum class DesktopKind { Other, Gnome, Wlroots, Kde };

struct SessionInfo {
    // WAYLAND_DISPLAY is set and XDG_SESSION_TYPE says wayland.
    bool wayland = false;
    DesktopKind desktop = DesktopKind::Other;
    // XDG_CURRENT_DESKTOP as given, for the log; empty when unset.
    std::string desktopName;
    // SWAYSOCK: sway's IPC socket; empty when unset.
    std::string swaySocket;
};

// Reads the session from the environment; `get` answers nullptr for an unset
// variable (getenv's contract).
SessionInfo DetectSession(const std::function<const char*(const char*)>& get);

// How the extents an application reports through AT-SPI become global
// (top-left) coordinates.
struct Placement {
    enum class Kind {
        Screen,   // the application's "screen" extents are already global
        Window,   // ask in window coordinates and add `origin`
        Unknown,  // nothing says where the window is: use fallbackAnchor()
    };
    Kind kind = Kind::Screen;
    Point origin;
    // Global units per window unit: 2 for a Wayland client on a x2 monitor
    // of a desktop that lays monitors out in device pixels (GNOME's default).
    double scale = 1;
};

// What a client's top-level window says of itself through AT-SPI, in its own
// window coordinates: the whole surface (with the shadow a toolkit draws
// around its window, where it draws one) and the top-left corner of its
// children, where the drawn window begins (nullopt: none reports extents).
// One monitor as the session lays them out, global top-left coordinates (the
// X root's space, which XWayland shares with the compositor's layout): all of
// it, the part windows may use (without panels and docks), and how many
// pixels it draws per unit.
struct Monitor {
    Rect frame;
    Rect workArea;
    double scale = 1;
    bool operator==(const Monitor&) const = default;
};

// What GDK sees of the X screen's monitors (RandR), the primary first; empty
// without a display.
std::vector<Monitor> GdkMonitors();

struct ClientFrame {
    Size surface;
    std::optional<Point> content;
    std::string title;  // the window's accessible name, its title
};

class SessionLayer {
  public:
    virtual ~SessionLayer() = default;

    // For the log: "X11", "GNOME Wayland", "sway", ...
    virtual std::string_view name() const = 0;
    // A Wayland session: extents need placing (see placementFor).
    virtual bool wayland() const { return false; }

    // Called once, after GTK is up: connects to what the session offers and
    // logs, once, which mechanism serves each piece, with a hint in Chinese
    // for each piece that has none (what the user loses, how to get it).
    virtual void start() {}

    // Where the extents of application `pid`'s elements are measured from.
    // `windowRelative` is the backend's own reading: the application's top
    // window reports its screen position as the origin, which a Wayland
    // client does since it cannot know better.
    virtual Placement placementFor(std::int64_t pid, bool windowRelative) = 0;
    // A layer that needs the client's own view of its window (to take a
    // drawn shadow off) says so; the backend then asks placementForClient,
    // which costs a few more AT-SPI calls per element.
    virtual bool needsClientFrame() const { return false; }
    virtual Placement placementForClient(std::int64_t pid, bool windowRelative,
                                         const ClientFrame&) {
        return placementFor(pid, windowRelative);
    }
    // A 1x1 box, global top-left coordinates, for the bubble to go beside
    // when nothing places the text: the screen's bottom-right corner.
    virtual Rect fallbackAnchor() = 0;

    // The pointer in global top-left coordinates; nullopt when unknown.
    virtual std::optional<Point> pointer() = 0;

    // Every monitor, the primary first. The X server's view by default; a
    // layer whose desktop knows better (the compositor's own layout, work
    // areas and scales) answers from it.
    virtual std::vector<Monitor> monitors() { return GdkMonitors(); }

    // The global hot key; `onPress` runs on the UI thread. false when no
    // mechanism takes it.
    virtual bool registerHotkey(std::function<void()> onPress) = 0;
    // The key works whichever window has the focus, not only in X11 ones.
    virtual bool hotkeyEverywhere() const { return !wayland(); }
    // Key and button presses anywhere (never which); see Shell.
    virtual bool startInputMonitor() = 0;
    virtual bool consumeInputActivity() = 0;
    // The accessibility service saw text typed or the caret move in the
    // focused application: input activity for sessions that report no keys.
    virtual void noteTypingSeen() {}

    // The paste keystroke to whatever has the keyboard focus; false when no
    // mechanism could send it.
    virtual bool postPaste() = 0;
    // Keeps the user's keys from every application until releaseKeys (see
    // Shell::holdKeys); false when no mechanism can.
    virtual bool holdKeys() { return false; }
    virtual void releaseKeys() {}
    // The shell put `text` on the X clipboard: a layer whose paste needs it
    // elsewhere too (the Wayland clipboard) keeps it.
    virtual void clipboardWritten(std::string_view /*text*/) {}
    // Reads of the latest paste through such a clipboard, for the shell to
    // count with the X clipboard's.
    virtual std::int64_t pasteFetches() { return 0; }
    // A clipboard the X server does not see (the Wayland one on sway): how
    // often another program set it, and its text when it changed after the
    // X clipboard did (nullopt: read the X clipboard).
    virtual std::int64_t clipboardChanges() { return 0; }
    virtual std::optional<ClipboardText> readClipboard() { return std::nullopt; }
};

// The layer for `session`: plain X11 unless it is a Wayland session. `x11`
// may be null (no display).
std::unique_ptr<SessionLayer> CreateSessionLayer(const SessionInfo& session, X11Connection* x11);

// The X11 pieces, used as they are in an X11 session and as the base that a
// Wayland layer falls back on for what XWayland still sees.
class X11Session : public SessionLayer {
  public:
    explicit X11Session(X11Connection* x11) : x11_(x11) {}
    std::string_view name() const override { return "X11"; }
    Placement placementFor(std::int64_t, bool) override { return {}; }
    // A client that answers in window coordinates only (GTK 4) is placed by
    // its X window.
    Placement placementForClient(std::int64_t pid, bool windowRelative,
                                 const ClientFrame& frame) override;
    Rect fallbackAnchor() override;
    std::optional<Point> pointer() override;
    bool registerHotkey(std::function<void()> onPress) override;
    bool startInputMonitor() override;
    bool consumeInputActivity() override;
    bool postPaste() override;
    bool holdKeys() override;
    void releaseKeys() override;

  protected:
    X11Connection* x11_;
};

}  // namespace mivra::platform::linux_desktop
