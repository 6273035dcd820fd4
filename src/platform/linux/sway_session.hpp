#pragma once
// The session layer for sway (and other compositors that speak sway's IPC):
// window rectangles from `get_tree` over $SWAYSOCK, keys through a virtual
// keyboard of our own, the pointer guessed at the focused window's centre.
// Other wlroots compositors get the same layer without the IPC: their
// Wayland windows' bubbles go to the corner, the rest works alike.
// The pieces below the layer are plain functions of sway's answers so that
// they can be checked without a compositor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/session.hpp"

namespace mivra::platform::linux_desktop {

// One application window in sway's tree.
struct SwayView {
    std::int64_t pid = 0;
    bool focused = false;
    bool xwayland = false;  // "shell": "xwayland"; otherwise xdg_shell
    // Where sway shows the window's own rectangle (its xdg geometry, without
    // sway's title bar and borders), global layout coordinates.
    Rect content;
};

// The application windows in a `get_tree` reply, in tree order; empty when
// it does not parse.
std::vector<SwayView> ParseSwayTree(std::string_view json);

// The window that application `pid` shows its text in: its focused window,
// else its first. An application whose process sway does not know (one in a
// sandbox reports another pid) is taken to be the focused window, but only
// when its extents are window-relative, i.e. it is a Wayland client.
std::optional<SwayView> SwayViewFor(const std::vector<SwayView>& views, std::int64_t pid,
                                    bool windowRelative);

// Where, in the client's own window coordinates, the rectangle sway shows
// begins: the shadow a toolkit draws around its window (GTK's client-side
// decorations) lies outside it. `shown` is that rectangle's size, `frame`
// what the client says of its top-level window.
Point ShadowOffset(Size shown, const ClientFrame& frame);

// The whole placement rule: xwayland windows report global extents;
// Wayland clients' window coordinates are moved to where sway shows them.
Placement PlaceOnSway(const std::vector<SwayView>& views, std::int64_t pid, bool windowRelative,
                      const ClientFrame& frame);

// One request over sway's IPC socket; the reply's payload, or nullopt when
// the socket does not answer within a second.
std::optional<std::string> SwayRequest(const std::string& socketPath, std::uint32_t type,
                                       std::string_view payload = {});
inline constexpr std::uint32_t kSwayGetTree = 4;
inline constexpr std::uint32_t kSwayGetWorkspaces = 1;
inline constexpr std::uint32_t kSwayGetOutputs = 3;

// The active outputs in `get_outputs`, the focused one first, each with the
// area its visible workspace in `get_workspaces` leaves to windows (the
// output less its bars); empty when the outputs do not parse.
std::vector<Monitor> ParseSwayOutputs(std::string_view outputs, std::string_view workspaces);

// The line users add to their sway configuration for the settings key.
inline constexpr std::string_view kSwayBindsym =
    "bindsym Ctrl+Shift+comma exec mivra-grammar --settings";

// `socketPath` empty: a wlroots compositor without sway's IPC.
std::unique_ptr<SessionLayer> MakeSwaySession(X11Connection* x11, std::string socketPath,
                                              std::string desktopName);

}  // namespace mivra::platform::linux_desktop
