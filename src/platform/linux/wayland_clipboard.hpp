#pragma once
// The Wayland clipboard kept beside the X one, for compositors that hand the
// X clipboard to Wayland clients only while an XWayland window has the focus
// (sway until one had it, KWin always): what the agent writes for a paste or
// a copy is offered on the Wayland clipboard too, the user's own clipboard
// comes back once the paste has been read, and a copy made in a Wayland
// client is read from there.
//
// Threads: UI thread only; the compositor's requests are handled from the
// default GLib main context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/wayland/data_control.hpp"
#include "platform/shell.hpp"

namespace mivra::platform::linux_desktop {

class X11Connection;

class WaylandClipboard {
  public:
    // `x11` (may be null) tells which clipboard changed last.
    explicit WaylandClipboard(X11Connection* x11) : x11_(x11) {}
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Connects (again); false with a reason when the compositor has no data
    // control. `connected` runs after each connection.
    bool connect(std::string& why);
    void onConnected(std::function<void()> f) { connected_ = std::move(f); }
    bool available() const { return client_ != nullptr; }

    // The shell wrote `text` to the X clipboard: offered here too, to stay,
    // unless a paste follows at once.
    void written(std::string_view text);
    // A paste is about to be sent: the text goes on the clipboard until it
    // has been read, then the user's own clipboard comes back.
    void offerPaste();
    // Reads of the paste's offer while it waits to be given back.
    std::int64_t pasteFetches() const;
    // Times another program set the Wayland clipboard.
    std::int64_t changes();
    // Its text when it changed after the X clipboard did (nullopt: read the
    // X clipboard).
    std::optional<ClipboardText> read();

  private:
    void offerCopy();
    bool restoreStep();
    void stopWatch();

    X11Connection* x11_;
    std::function<void()> connected_;
    std::unique_ptr<wayland::DataControl> client_;
    unsigned watch_ = 0, restoreTimer_ = 0, copyIdle_ = 0;
    std::optional<std::string> written_;
    std::vector<wayland::ClipboardForm> saved_;
    std::chrono::steady_clock::time_point pasteAt_;
    std::optional<std::chrono::steady_clock::time_point> fetchAt_;
    std::int64_t fetchesSeen_ = 0;
    std::int64_t waylandChanges_ = 0, xChangesThen_ = 0;
};

}  // namespace mivra::platform::linux_desktop
