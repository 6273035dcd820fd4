/*
 * Opens a Wayland connection and lets the caller's listener see the announced globals before
 * returning.
 */
#include "platform/linux/wayland/globals.hpp"

#include <wayland-client.h>

namespace mivra::platform::linux_desktop::wayland {

// `display` and `registry` may be set even on failure, and the caller must release them.
bool connectWithGlobals(const char* name, wl_display*& display, wl_registry*& registry,
                        const wl_registry_listener& listener, void* data, std::string& error) {
    display = wl_display_connect(name);
    if (!display) {
        error = "cannot connect to the Wayland display";
        return false;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, data);
    // Returns once the compositor has handled the registry request, its announcements dispatched.
    if (wl_display_roundtrip(display) < 0) {
        error = "the Wayland display closed the connection";
        return false;
    }
    return true;
}

}  // namespace mivra::platform::linux_desktop::wayland
