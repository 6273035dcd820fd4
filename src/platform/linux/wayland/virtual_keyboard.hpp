#pragma once
// Keys sent to a wlroots compositor as a keyboard of our own
// (zwp_virtual_keyboard_manager_v1). The compositor hands them to whichever
// surface has the keyboard focus, Wayland client or XWayland, which is what
// XTest cannot do in a Wayland session. The keyboard carries its own US
// keymap, so the keys mean the same whatever layout the user has.
//
// Threads: one at a time; every call blocks until the compositor has the
// requests (a round trip), never longer than the socket takes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mivra::platform::linux_desktop::wayland {

class VirtualKeyboard {
  public:
    // Connects to `display` (a WAYLAND_DISPLAY value; null: the
    // environment's). Null with a reason when there is no compositor or it
    // offers no virtual keyboards.
    static std::unique_ptr<VirtualKeyboard> connect(const char* display, std::string& error);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // Ctrl+<key> with `key` a lowercase letter ('v' for paste).
    bool control(char key);
    // Types printable ASCII, '\n' as Return and '\b' as BackSpace; false at
    // the first character the keymap has no key for (nothing after it is sent).
    bool type(std::string_view text);
    // One named key (an xkb keysym name: "Escape", "Left", "End").
    bool tap(std::string_view keysymName);

    // The connection still works (the compositor may have gone away).
    bool alive() const;

    struct State;  // the connection; opaque outside the source file

  private:
    explicit VirtualKeyboard(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace mivra::platform::linux_desktop::wayland
