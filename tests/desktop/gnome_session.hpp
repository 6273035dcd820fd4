#pragma once
// A headless GNOME Shell Wayland session for one test process: a private
// system bus (gnome-shell aborts without one), a session bus, the
// accessibility bus, PipeWire, gnome-shell on a virtual monitor with XWayland,
// and a Mutter remote-desktop session that gives the seat a keyboard. Every
// folder it writes (HOME, XDG_*) is under the directory given to start(),
// but for the runtime folder with the sockets: /tmp/mivra-XXXXXX.
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/process.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace mivra::testing {

struct GnomeOptions {
    // Installed into the session's user extension folder and enabled when
    // set: the folder holding metadata.json and extension.js.
    std::filesystem::path extension;
    // The compiled schema folder for the extension (schemas/).
    std::filesystem::path extensionSchemas;
    // One virtual monitor each, laid out left to right, the first primary.
    std::vector<std::string> monitors = {"1280x800"};
};

class GnomeSession {
  public:
    GnomeSession() = default;
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;
    ~GnomeSession() { stop(); }

    // Starts everything and exports its addresses (DBUS_SESSION_BUS_ADDRESS,
    // WAYLAND_DISPLAY, DISPLAY for XWayland, XAUTHORITY, XDG_*) into this
    // process's environment, so that children started later join it.
    bool start(const std::filesystem::path& dir, const GnomeOptions& options);
    void stop();

    const std::string& error() const { return error_; }
    // What gnome-shell and the services it activated printed.
    std::string shellLog() const;
    const std::string& xDisplay() const { return xDisplay_; }

    // Keys through the remote-desktop keyboard (X keysyms).
    bool key(unsigned keysym, bool pressed);
    bool tap(unsigned keysym);
    // Ctrl, Shift, ... held around `keysym`.
    bool chord(const std::vector<unsigned>& modifiers, unsigned keysym);
    // ASCII text, one key per character.
    bool type(const std::string& text);
    // Moves the pointer by (dx, dy) logical pixels.
    bool movePointer(double dx, double dy);
    // A left click at (x, y) in global coordinates; the pointer is steered
    // there by what the extension reports of it.
    bool click(int x, int y);

    // The extension's answer for the focused window: buffer rectangle,
    // client type and pid. false when the extension does not answer.
    struct Focused {
        int pid = 0;
        std::string client;
        int x = 0, y = 0, width = 0, height = 0;
    };
    bool focusedWindow(Focused& out);
    // The pointer as the extension reports it.
    bool pointer(int& x, int& y);
    // Gives monitor `index` (in the order of GnomeOptions::monitors) the
    // supported scale nearest `scale`, the monitors kept left to right as
    // Mutter lays them out (in device pixels unless its layout is logical).
    bool scaleMonitor(std::size_t index, double scale, std::string& why);

  private:
    bool fail(const std::string& why);
    bool nameHasOwner(const char* name);
    bool startBus(Process& p, const std::vector<std::string>& argv, std::string& address);
    bool startShell(const GnomeOptions& options);
    bool startRemoteDesktop();

    std::filesystem::path dir_;
    // XDG_RUNTIME_DIR: a short folder under /tmp of its own.
    std::filesystem::path runtime_;
    Process systemBus_, sessionBus_, a11y_, pipewire_, wireplumber_, shell_;
    std::string sessionAddress_, xDisplay_, error_;
    GDBusConnection* bus_ = nullptr;
    std::string remoteSession_;
};

}  // namespace mivra::testing
