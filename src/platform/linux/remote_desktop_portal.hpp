#pragma once
// The paste keystroke through the xdg-desktop-portal RemoteDesktop portal, for
// Wayland desktops whose compositor takes no keys from other clients (GNOME,
// KDE Plasma). The session is started on the first paste; the desktop asks
// the user once, and keys go through it from then on.
//
// Threads: UI thread only; replies arrive on the default GLib main context.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace mivra::platform::linux_desktop {

class RemoteDesktopPortal {
  public:
    struct Texts {
        // Logged as the session starts: what the desktop shows the user.
        std::string asking;
        // The package that implements the portal on this desktop.
        std::string package;
        // How long after the clipboard is written the key may go: until the
        // compositor hands the new clipboard to the focused client.
        std::chrono::milliseconds clipboardDelay{300};
    };

    // `bus` is the session bus; it must outlive the portal.
    RemoteDesktopPortal(GDBusConnection* bus, Texts texts);
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // Ctrl+V to the focused window, now or once the user allowed it; false
    // when it cannot go (refused, or no portal).
    bool paste();
    bool ready() const { return state_ == State::Ready; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class State { None, Starting, Ready, Refused };
    struct Request {
        unsigned sub = 0;
        std::function<void(unsigned, GVariant*)> done;
    };

    void request(const char* method, GVariant* args, const std::string& token,
                 std::function<void(unsigned, GVariant*)> done);
    std::string nextToken();
    bool start();
    void selectDevices();
    void startSession();
    void watchSessionClosed();
    void refused(unsigned response);
    void failed(const char* why);
    void sendCtrlVAfter(std::chrono::milliseconds delay);
    void sendCtrlV();
    void nextKey();

    GDBusConnection* bus_;
    GCancellable* cancel_;
    Texts texts_;
    State state_ = State::None;
    std::string session_;
    unsigned closedSub_ = 0;
    std::map<std::string, Request> requests_;
    unsigned tokens_ = 0;
    std::optional<Clock::time_point> pendingPaste_;
    unsigned pasteTimer_ = 0;
    std::deque<std::pair<int, bool>> keys_;
    bool keyInFlight_ = false;
};

}  // namespace mivra::platform::linux_desktop
