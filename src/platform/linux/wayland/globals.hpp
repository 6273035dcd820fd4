#pragma once
// The start every protocol client of ours shares: a connection of its own to
// the compositor (each is watched and dispatched on its own) and one round
// trip in which `listener` binds the globals it wants.
#include <string>

struct wl_display;
struct wl_registry;
struct wl_registry_listener;

namespace mivra::platform::linux_desktop::wayland {

// Sets `display` and `registry` as soon as each exists, so that the caller's
// cleanup owns them whatever happens; false, with `error` said, when the
// display cannot be reached or closes during the round trip.
bool connectWithGlobals(const char* name, wl_display*& display, wl_registry*& registry,
                        const wl_registry_listener& listener, void* data, std::string& error);

}  // namespace mivra::platform::linux_desktop::wayland
