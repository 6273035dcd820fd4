#pragma once
// A headless KDE Plasma Wayland session for one test process: a session bus,
// the accessibility bus, KWin on a virtual output with XWayland, and the
// portals activated on demand (xdg-desktop-portal-kde for RemoteDesktop).
// KWin's binary carries a file capability that some containers refuse to
// exec, so a copy without it runs. Sockets live in a short folder under
// /tmp; everything else (HOME, XDG_*) under the directory given to start().
//
// start() exports DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY,
// XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=KDE and XDG_SESSION_TYPE=wayland into
// this process's environment, so children started later join the session.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/process.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace mivra::testing {

class KdeDesktop {
  public:
    KdeDesktop() = default;
    KdeDesktop(const KdeDesktop&) = delete;
    KdeDesktop& operator=(const KdeDesktop&) = delete;
    ~KdeDesktop() { stop(); }

    // `outputs` virtual outputs of 1280x800, side by side.
    bool start(const std::filesystem::path& dir, int outputs = 1);
    void stop();
    const std::string& error() const { return error_; }
    // What KWin and the bus's activated services (the portals) printed.
    std::string log() const;

    // The active window as KWin sees it, asked through a KWin script of the
    // test's own: pid, whether it is an X11 client, its buffer rectangle.
    struct Active {
        int pid = 0;
        bool x11 = false;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Active> activeWindow();
    // The active window onto the next output, as its shortcut does.
    bool moveActiveToNextScreen();

    // Keys through a remote desktop portal session of the test's own (X
    // keysyms).
    bool key(unsigned keysym, bool pressed);
    bool tap(unsigned keysym);
    bool chord(const std::vector<unsigned>& modifiers, unsigned keysym);
    bool type(const std::string& text);

  private:
    bool fail(const std::string& why);
    bool startPortalKeyboard();
    // Runs `body` (JavaScript) as a KWin script; it hands its answer to
    // report(text). The answer, nullopt when none came.
    std::optional<std::string> askKWin(const std::string& body);

    std::filesystem::path dir_, run_;
    Process sessionBus_, a11y_, kwin_;
    GDBusConnection* bus_ = nullptr;
    std::string portalSession_, error_;
    unsigned object_ = 0, scripts_ = 0;
    std::optional<std::string> answer_;
};

}  // namespace mivra::testing
