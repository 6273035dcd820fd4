#pragma once
// A private sway session for one test process: headless sway (pixman
// renderer, one 1280x800 output, XWayland started at once), a D-Bus session
// bus and the accessibility bus. sway refuses to run as root, so under root
// it runs as `nobody` in a runtime folder that user owns; root's clients
// (the test, gedit, the agent) reach its sockets all the same.
//
// start() exports WAYLAND_DISPLAY, DISPLAY (XWayland), SWAYSOCK,
// XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway and
// DBUS_SESSION_BUS_ADDRESS into this process's environment, so everything
// started later joins the session.
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/process.hpp"

namespace mivra::testing {

class SwayDesktop {
  public:
    SwayDesktop() = default;
    SwayDesktop(const SwayDesktop&) = delete;
    SwayDesktop& operator=(const SwayDesktop&) = delete;
    ~SwayDesktop() { stop(); }

    bool start(const std::filesystem::path& dir);
    void stop();

    // `swaymsg` with the session's socket; its output, nullopt on failure.
    std::optional<std::string> swaymsg(const std::string& args) const;
    // sway's own log (debug level), for a failing test to print.
    std::string log() const;
    const std::string& error() const { return error_; }

  private:
    Process sway_, sessionBus_, a11yLauncher_;
    std::filesystem::path dir_, run_;
    std::string error_;
};

// A screenshot of every output by grim, as packed RGB rows; at `scale`
// pixels per layout unit (0: grim's choice, the greatest output scale).
struct Screen {
    int width = 0, height = 0;
    std::string rgb;
    bool same(const Screen& o, int x, int y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return rgb.compare(i, 3, o.rgb, i, 3) == 0;
    }
};
std::optional<Screen> grab(double scale = 0);

}  // namespace mivra::testing
