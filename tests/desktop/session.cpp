/*
 * Brings up a private desktop for a test: an X server, a session bus and the accessibility bus, in
 * that order. Each step waits until its service really answers, then exports the address through
 * the environment, so that processes started later, including the next steps, inherit it. The X
 * server and the bus daemon report their address through a pipe handed over as descriptor 3. A
 * failing step leaves its reason in error_, and the public start methods then call stop(), which
 * also copes with a half-started session.
 */
#include "session.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;

// Reads one line from a pipe that a child writes to once it is ready.
bool readReadyLine(int fd, std::string& line, std::chrono::milliseconds timeout) {
    // One deadline covers the whole line, so output that trickles in cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        // Zero bytes means that all write ends are closed, so a child that died before reporting
        // fails at once and not after the full timeout.
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// The question goes to the bus daemon itself, so asking does not activate the service. A failed
// call counts as no owner.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool a11yAddressAnswers(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return false;
    // The "&s" format borrows the string from reply, so it has to be examined before the unref.
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bool ok = address && *address;
    g_variant_unref(reply);
    return ok;
}

}  // namespace

bool DesktopSession::start() {
    // The && chain stops at the first failure. X comes first so that the bus daemon, and the
    // services it activates, inherit DISPLAY. stop() does not clear error_, so the reason survives
    // the cleanup.
    if (!startX() || !startSessionBus() || !startAccessibilityBus()) {
        stop();
        return false;
    }
    return true;
}

bool DesktopSession::startTwoMonitors() {
    // The flag has to be set before start(), because startX() reads it to choose between Xorg and
    // Xvfb.
    twoMonitors_ = true;
    return start();
}

bool DesktopSession::startXorg(int pipeFd) {
    if (access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
        return error_ = "the Xorg dummy driver is not installed", false;
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char dir[] = "/tmp/mivra-xorg-XXXXXX";
    if (!mkdtemp(dir)) return error_ = "mkdtemp failed", false;
    // Recorded at once, so that stop() removes the directory even if a later step fails.
    xorgDir_ = dir;
    const std::string conf = xorgDir_ + "/xorg.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Xorg reads it. The virtual size of 2560x1024 holds the two 1280x1024 monitors that startX()
    // places side by side.
    std::ofstream(conf) << R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 2560 1024
    EndSubSection
EndSection
)";
    SpawnOptions opts;
    opts.passFd = pipeFd;
    // Xorg runs in the same member as Xvfb would, so startX() and stop() handle both alike.
    return xvfb_.start({"Xorg", "-displayfd", "3", "-config", conf, "-logfile",
                        xorgDir_ + "/xorg.log", "-nolisten", "tcp", "-noreset"},
                       opts);
}

// Leaves out the last step of start(); startAccessibility() can add it later, once the session bus
// is up.
bool DesktopSession::startWithoutAccessibility() {
    if (!startX() || !startSessionBus()) {
        stop();
        return false;
    }
    return true;
}

bool DesktopSession::startAccessibility() {
    if (!startAccessibilityBus()) {
        // A failure here takes down the whole session, including the display and the session bus
        // that were already running.
        stop();
        return false;
    }
    return true;
}

bool DesktopSession::enableAccessibility() {
    // Opens a connection of its own to this session's address and closes it below, so it does not
    // depend on GLib's shared session connection.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return error_ = "cannot reach the session bus", false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // reply has been released by now; only whether the call produced one is tested.
    if (!reply) return error_ = "could not switch accessibility on", false;
    return true;
}

bool DesktopSession::startX() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
    SpawnOptions opts;
    opts.passFd = fds[1];
    // -displayfd lets the server pick a free display and tell us once it
    // listens; -noreset keeps it from resetting (and refusing connections for
    // a moment) each time its last client leaves.
    bool ok = twoMonitors_ ? startXorg(fds[1])
                           : xvfb_.start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                          "-nolisten", "tcp", "-noreset"},
                                         opts);
    // The parent's write end must be closed before reading, or a server that dies early would not
    // give end of file and the read would last the full 10 seconds.
    close(fds[1]);
    std::string number;
    if (ok) ok = readReadyLine(fds[0], number, 10s) && !number.empty();
    close(fds[0]);
    // A reason already set by startXorg() is kept, since it says more than the general message.
    if (!ok)
        return error_.empty() ? (error_ = "the X server did not start: " + xvfb_.error(), false)
                              : false;
    display_ = ":" + number;
    // xrandr below takes the display from this variable, so it has to be set before the monitors
    // are laid out.
    setenv("DISPLAY", display_.c_str(), 1);
    // Up to 200 tries, 25 ms apart, give the server about 5 seconds to accept a real client.
    for (int i = 0; i < 200; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(d);
            if (!twoMonitors_) return true;
            // The dummy card's second output has no modes until given one.
            const bool laidOut =
                run({"xrandr", "--output", "DUMMY0", "--mode", "1280x1024", "--primary"}) == 0 &&
                run({"xrandr", "--addmode", "DUMMY1", "1280x1024"}) == 0 &&
                run({"xrandr", "--output", "DUMMY1", "--mode", "1280x1024", "--right-of",
                     "DUMMY0"}) == 0 &&
                // The card says the output is connected only when asked
                // again; GTK reads the server's last answer.
                run({"xrandr", "--query"}) == 0;
            return laidOut ? true : (error_ = "xrandr could not lay out two monitors", false);
        }
        std::this_thread::sleep_for(25ms);
    }
    return error_ = "display " + display_ + " does not answer", false;
}

bool DesktopSession::startSessionBus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
    SpawnOptions opts;
    opts.passFd = fds[1];
    // With --nofork the daemon stays the direct child, so Process can wait for it and stop it.
    bool ok = sessionBus_.start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, opts);
    close(fds[1]);
    std::string address;
    if (ok) ok = readReadyLine(fds[0], address, 10s) && !address.empty();
    close(fds[0]);
    if (!ok) return error_ = "dbus-daemon did not start: " + sessionBus_.error(), false;
    // Kept as well as exported, because enableAccessibility() and startAccessibilityBus() connect
    // through this member.
    busAddress_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    // Keep settings in memory: a test must not touch the user's dconf database.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return true;
}

bool DesktopSession::startAccessibilityBus() {
    // The launcher finds the session bus through the exported address, so startSessionBus() has to
    // come first.
    if (!a11yLauncher_.start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}))
        return error_ = "at-spi-bus-launcher: " + a11yLauncher_.error(), false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return error_ = "cannot reach the session bus", false;
    // Asking for the address before the launcher owns its name would start a
    // second launcher by bus activation; wait for the name first.
    bool ready = false;
    // The pauses alone add up to 10 seconds (400 times 25 ms). The && keeps the address from being
    // requested until the name has an owner.
    for (int i = 0; i < 400 && !ready; ++i) {
        ready = nameHasOwner(bus, "org.a11y.Bus") && a11yAddressAnswers(bus);
        if (!ready) std::this_thread::sleep_for(25ms);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!ready) return error_ = "the accessibility bus did not come up", false;
    return true;
}

void DesktopSession::stop() {
    // Reverse order: clients of the display and the buses go before them.
    a11yLauncher_.stop();
    // Process::stop() returns early for a process that was not started, so this works after a
    // partial start and when called twice.
    sessionBus_.stop();
    xvfb_.stop();
    if (!xorgDir_.empty()) {
        std::error_code ec;
        // Done after the server has stopped, as its log file lives in this directory. The
        // error_code overload reports a failed removal without throwing.
        std::filesystem::remove_all(xorgDir_, ec);
        xorgDir_.clear();
    }
}

}  // namespace mivra::testing
