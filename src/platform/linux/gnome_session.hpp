#pragma once
// The GNOME Wayland session: what the X server cannot see of Wayland
// windows comes from GNOME Shell. Our shell extension (data/
// gnome-shell-extension) answers where the focused window and the pointer
// are and reports the settings key; Mutter's idle monitor reports input;
// the remote desktop portal carries the paste keystroke. XWayland windows
// keep their X11 mechanisms.
#include <memory>
#include <string>

#include "platform/linux/session.hpp"

namespace mivra::platform::linux_desktop {

// The extension's name on the session bus, its object and interface.
inline constexpr const char* kShellHelperName = "io.mivra.Grammar.Shell";
inline constexpr const char* kShellHelperPath = "/io/mivra/Grammar/Shell";

std::unique_ptr<SessionLayer> CreateGnomeSession(X11Connection* x11, std::string desktopName);

// What the extension reported for the focused window, and how that places
// the extents of application `pid` (pure: the decision, not the asking).
struct FocusedWindowInfo {
    bool found = false;
    std::int64_t pid = 0;
    bool wayland = false;  // client type: a Wayland client, or X11 (XWayland)
    Rect buffer;
};
Placement GnomePlacement(const std::optional<FocusedWindowInfo>& focused, std::int64_t pid,
                         bool windowRelative);
// The same, scaled by how much larger Mutter shows the window than the client
// measures it (`frame`, its own view of its whole surface): a x2 monitor in
// Mutter's device-pixel layout. Whole factors only: fractional ones come with
// the logical layout, where the client's units are the layout's.
Placement GnomePlacement(const std::optional<FocusedWindowInfo>& focused, std::int64_t pid,
                         bool windowRelative, const ClientFrame& frame);

}  // namespace mivra::platform::linux_desktop
