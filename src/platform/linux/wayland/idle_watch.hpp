#pragma once
// Key presses and clicks anywhere on the seat, as the compositor's idle
// timer sees them: "resumed" after a short quiet spell means input came.
// ext-idle-notify-v1 where the compositor has it, KDE's idle interface
// otherwise (sway 1.7). The keys themselves are never seen.
//
// Threads: the UI thread; events are handled in dispatch(), which the owner
// calls whenever fd() is readable.
#include <memory>
#include <string>
#include <string_view>

namespace mivra::platform::linux_desktop::wayland {

class IdleWatch {
  public:
    // Null with a reason when the compositor offers neither interface.
    static std::unique_ptr<IdleWatch> connect(const char* display, std::string& error);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    int fd() const;
    // Handles what the compositor sent; false once the connection is gone.
    bool dispatch();
    // Input came since the last call (after at least the quiet spell).
    bool consume();
    // "ext-idle-notify-v1" or "org_kde_kwin_idle", for the log.
    std::string_view mechanism() const;

    struct State;  // the connection; opaque outside the source file

  private:
    explicit IdleWatch(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace mivra::platform::linux_desktop::wayland
