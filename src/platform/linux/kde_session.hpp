#pragma once
// The KDE Plasma Wayland session: what the X server cannot see of Wayland
// windows comes from KWin. Our KWin script (data/kwin-script), loaded through
// KWin's scripting interface at start, reports the active window, the screens
// and the pointer; KGlobalAccel takes the settings key; KWin's idle protocol
// reports input; the remote desktop portal carries the paste keystroke.
// XWayland windows keep their X11 mechanisms.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gnome_session.hpp"
#include "platform/linux/session.hpp"

namespace mivra::platform::linux_desktop {

std::unique_ptr<SessionLayer> CreateKdeSession(X11Connection* x11, std::string desktopName);

// The script's source; it calls the agent at the bus name written over
// AGENT_BUS_NAME.
extern const char* const kKWinScript;

// What the script reported so far: each report carries the pieces that
// changed; the pieces it leaves out keep their last value.
struct KWinState {
    std::optional<FocusedWindowInfo> window;  // found == false: no active window
    std::vector<Monitor> monitors;
    std::optional<Point> pointer;
};
// Folds one report (the script's JSON) into `state`; false, leaving `state`
// as it was, when the report is not one.
bool ApplyKWinReport(std::string_view json, KWinState& state);

}  // namespace mivra::platform::linux_desktop
