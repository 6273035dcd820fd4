/*
 * Brings up a throwaway GNOME desktop for a test process and drives it over D-Bus. start() works
 * in dependency order: folders and environment, system bus, session bus, accessibility bus,
 * PipeWire, gnome-shell, and last the remote-desktop session that the input methods send through.
 * A step that must succeed and does not ends in fail(), which records the reason and tears down
 * what is already up. The calls share one private connection, bus_, and input also needs
 * remoteSession_, so key() and movePointer() return false until both exist. Window and pointer
 * queries are answered by the shell extension, so they need one installed.
 */
#include "desktop/gnome_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/agent_harness.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kEscape = 0xff1b;

// Reads one line, without its newline, against a fixed deadline. It takes a byte at a time so that
// nothing behind the newline is consumed. A poll() that times out or is interrupted goes back to
// the deadline check, so retries do not stretch the total wait. End of file before a newline
// returns false and leaves the partial text in `line`.
bool readLineFrom(int fd, std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    line.clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char c;
        if (read(fd, &c, 1) <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// A child whose output goes to `log` (appended): gnome-shell and the session
// bus, whose activated services inherit its output, are the logs a failing
// test prints.
std::vector<std::string> logged(const std::vector<std::string>& argv, const fs::path& log) {
    // `exec` makes the program replace the shell, so the process the caller started and later
    // stops is the program itself. The redirection touches only descriptors 1 and 2, so a pipe
    // passed on another one, like the bus's address pipe, stays usable.
    std::string cmd = "exec";
    for (const auto& a : argv) {
        // Single quotes keep the shell from expanding anything in an argument. A quote inside
        // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " " + q + "'";
    }
    return {"/bin/sh", "-c", cmd + " >>'" + log.string() + "' 2>&1"};
}

// Makes one blocking D-Bus call. A floating `args` is consumed, and the reply belongs to the
// caller, who must unref it. Null means failure: an error reply, a timeout, or a reply whose type
// differs from `replyType`. Only then is `*error` written. Without a `replyType`, a reply of any
// type is accepted.
GVariant* call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* replyType = nullptr,
               int timeoutMs = 5000, std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
    if (!reply && error) *error = err ? err->message : "no reply";
    if (err) g_error_free(err);
    return reply;
}

}  // namespace

bool GnomeSession::nameHasOwner(const char* name) {
    GVariant* r =
        call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name), "(b)", 1000);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// Callers may build `why` from a Process's error(), because the string is complete before stop()
// runs. stop() leaves error_ alone, so the reason can still be read after the teardown.
bool GnomeSession::fail(const std::string& why) {
    error_ = why;
    stop();
    return false;
}

// Both logs lie in dir_, which stop() does not delete, so they can still be read after a failed
// start.
std::string GnomeSession::shellLog() const {
    return readFile(dir_ / "shell.log") + readFile(dir_ / "session-bus.log");
}

// Starts a bus daemon and waits for the address it prints once it listens. The daemon writes to
// descriptor 3, as its `--print-address=3` argument says, so the pipe end given in passFd has to
// arrive under that number.
bool GnomeSession::startBus(Process& p, const std::vector<std::string>& argv,
                            std::string& address) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    SpawnOptions o;
    o.passFd = fds[1];
    o.keepStderr = true;
    bool ok = p.start(argv, o);
    // The parent's copy of the write end must be closed before reading. While it is open, a daemon
    // that dies early does not show as end of file, and the read would last the full 10 s.
    close(fds[1]);
    if (ok) ok = readLineFrom(fds[0], address, 10s) && !address.empty();
    close(fds[0]);
    return ok;
}

bool GnomeSession::start(const fs::path& dir, const GnomeOptions& options) {
    dir_ = dir;
    // Deletes whatever `dir` held, logs of an earlier run included, so the folder must belong to
    // this session alone.
    fs::remove_all(dir_);
    for (const char* d : {"home", "config", "data", "cache", "state"})
        fs::create_directories(dir_ / d);
    // The buses, the compositor and PipeWire make their sockets in the
    // runtime folder, and a socket's path must fit a sockaddr_un (108
    // bytes): a short fresh folder, whatever the path of the build. A link
    // in the session folder leads to it while the session runs.
    char runtimeTemplate[] = "/tmp/mivra-XXXXXX";
    if (!mkdtemp(runtimeTemplate)) return fail("mkdtemp failed");
    runtime_ = runtimeTemplate;
    fs::permissions(runtime_, fs::perms::owner_all);
    std::error_code linkError;
    // A failure here is ignored: nothing below goes through the link, since the programs get the
    // /tmp path itself.
    fs::create_directory_symlink(runtime_, dir_ / "runtime", linkError);
    // These calls change the test process's own environment, and stop() does not put the old
    // values back. They come before the first child is started because children inherit them.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_SESSION_DESKTOP", "gnome", 1);
    // The caller's own display must not reach the children. startShell() sets the new values once
    // gnome-shell is up.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XAUTHORITY");
    // With a backend such as `memory`, each `gsettings set` in startShell() would be lost when its
    // process ends, before the shell could read it.
    unsetenv("GSETTINGS_BACKEND");
    unsetenv("NO_AT_BRIDGE");

    // The system bus: gnome-shell asks it for logind, accounts and more, and
    // aborts when there is none; an empty one with an open policy will do.
    {
        // The enclosing braces end the stream's life, so the file is flushed and closed before
        // dbus-daemon reads it.
        std::ofstream conf(dir_ / "system.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>system</type>"
                "<listen>unix:path="
             << (runtime_ / "system_bus").string()
             << "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    std::string systemAddress;
    if (!startBus(systemBus_,
                  {"dbus-daemon", "--config-file=" + (dir_ / "system.conf").string(), "--nofork",
                   "--nopidfile", "--print-address=3"},
                  systemAddress))
        return fail("the system bus did not start: " + systemBus_.error());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.c_str(), 1);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    {
        SpawnOptions o;
        o.passFd = fds[1];
        // The same handshake as in startBus(), but run through logged(): the output of the daemon
        // and its services goes to the log, while the address still comes through the pipe.
        const bool ok = sessionBus_.start(
            logged({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                   dir_ / "session-bus.log"),
            o);
        close(fds[1]);
        const bool read = ok && readLineFrom(fds[0], sessionAddress_, 10s);
        close(fds[0]);
        if (!read || sessionAddress_.empty())
            return fail("the session bus did not start: " + sessionBus_.error());
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_.c_str(), 1);
    // A connection of its own rather than GLib's shared one, so stop() can close it without
    // disturbing other users in the process. The message-bus flag makes it register with the bus
    // and get a unique name, which it needs before it can make calls.
    bus_ = g_dbus_connection_new_for_address_sync(
        sessionAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return fail("cannot reach the session bus");

    if (!a11y_.start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}))
        return fail("at-spi-bus-launcher: " + a11y_.error());
    // PipeWire for the portal (screen sharing would need it; the remote
    // desktop portal's keyboard does not, but the portal looks for it).
    pipewire_.start(logged({"pipewire"}, dir_ / "pipewire.log"));
    // PipeWire is optional here. If its socket does not appear within 5 s, wireplumber, which is a
    // client of it, is not started and the session goes on without both being ready.
    if (waitFor([&] { return fs::exists(runtime_ / "pipewire-0"); }, 5s))
        wireplumber_.start(logged({"wireplumber"}, dir_ / "pipewire.log"));

    // Both steps call fail() themselves, so a second call here would overwrite the real reason.
    // The remote-desktop session has to exist before the overview is closed, because tap() sends
    // its Escape through it.
    if (!startShell(options)) return false;
    if (!startRemoteDesktop()) return false;
    // The shell starts in the overview with its search entry focused, which
    // would take the keys meant for the applications.
    const bool left = waitFor(
        [&] {
            GVariant* r =
                call(bus_, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), "(v)");
            if (!r) return false;
            GVariant* v = nullptr;
            // Properties.Get wraps its value in a variant. Unpacking it gives a new reference, so
            // `v` and `r` are released separately.
            g_variant_get(r, "(v)", &v);
            const bool active = g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(r);
            // A pass that sends Escape still returns false. Success comes only from a later pass
            // that finds the overview gone, and the pause gives it time to close before the next
            // look.
            if (active) {
                tap(kEscape);
                std::this_thread::sleep_for(300ms);
            }
            return !active;
        },
        60s);
    if (!left) return fail("the overview does not close");
    return true;
}

// What the shell reads at start-up, the extension's files and the settings, has to be in place
// before it is spawned. What only a running shell can tell, its X display and authority file, is
// exported afterwards and then passed on to the bus.
bool GnomeSession::startShell(const GnomeOptions& options) {
    // `value` is GVariant text, so a string carries its own quotes inside the C++ string: "'999'"
    // sets the string 999.
    auto gsettings = [&](const std::string& key, const std::string& value) {
        return run({"gsettings", "set", "org.gnome.shell", key, value}, 10s) == 0;
    };
    if (!options.extension.empty()) {
        const fs::path target =
            dir_ / "data" / "gnome-shell" / "extensions" / "mivra-grammar@mivra";
        fs::create_directories(target / "schemas");
        for (const auto& e : fs::directory_iterator(options.extension))
            fs::copy(e.path(), target / e.path().filename());
        // directory_iterator throws when a folder cannot be opened, so whenever `extension` is
        // set, `extensionSchemas` must name an existing folder too.
        for (const auto& e : fs::directory_iterator(options.extensionSchemas))
            fs::copy(e.path(), target / "schemas" / e.path().filename());
        if (!gsettings("enabled-extensions", "['mivra-grammar@mivra']") ||
            !gsettings("disable-user-extensions", "false"))
            return fail("gsettings could not enable the extension");
    }
    // Welcome tour and the like stay away from a fresh home.
    gsettings("welcome-dialog-last-shown-version", "'999'");

    // Mutter starts XWayland itself and says which display it took. The
    // shell is ready once its start-up animation into the overview is over
    // ("GNOME Shell started"): a window mapped before that is left without
    // the focus. The animation takes seconds, most of a minute on a loaded
    // machine; now and then the shell stalls for minutes before it, and a
    // second start comes up.
    const std::regex re(R"(Using public X11 display (:\d+))");
    bool up = false;
    for (int attempt = 0; attempt < 2 && !up; ++attempt) {
        // The log is appended to, so its present size marks where this attempt's output begins.
        // Without the cut, lines of a stalled first start would count for the second and could
        // name a display that is gone.
        const std::size_t logged_before = readFile(dir_ / "shell.log").size();
        std::vector<std::string> argv = {"gnome-shell", "--headless", "--wayland",
                                         "--wayland-display", "wayland-mivra"};
        for (const std::string& m : options.monitors)
            argv.insert(argv.end(), {"--virtual-monitor", m});
        if (!shell_.start(logged(argv, dir_ / "shell.log")))
            return fail("gnome-shell: " + shell_.error());
        up = waitFor(
            [&] {
                const std::string log = readFile(dir_ / "shell.log").substr(logged_before);
                std::smatch m;
                if (!std::regex_search(log, m, re)) return false;
                // From "Using public X11 display :1" the group takes ":1". The display alone is
                // not enough: the pass succeeds only when the start-up message is in the log as
                // well.
                xDisplay_ = m[1];
                return log.find("GNOME Shell started") != std::string::npos;
            },
            75s);
        // The stalled shell must be gone before the retry, because both attempts use the socket
        // name wayland-mivra in the same runtime folder.
        if (!up) shell_.stop();
    }
    if (!up) return fail("gnome-shell did not start");
    setenv("WAYLAND_DISPLAY", "wayland-mivra", 1);
    setenv("DISPLAY", xDisplay_.c_str(), 1);
    // The authority file's name has a varying ending, so it is matched by its beginning; rfind()
    // with position 0 is a starts-with test. X clients need the file to be admitted by XWayland.
    for (const auto& e : fs::directory_iterator(runtime_))
        if (e.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0)
            setenv("XAUTHORITY", e.path().c_str(), 1);
    // Services the bus starts from now on (the portals) must find the
    // compositor and know they serve GNOME; gnome-session would tell the bus
    // this in a real login.
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    // A variable that is not set is left out, since a null pointer is no valid "s" value. That
    // happens to XAUTHORITY when the loop above finds no file.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP",
                             "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SYSTEM_BUS_ADDRESS"})
        if (const char* v = getenv(name)) g_variant_builder_add(&env, "{ss}", name, v);
    std::string why;
    GVariant* r =
        call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr, 5000, &why);
    if (!r) return fail("UpdateActivationEnvironment: " + why);
    g_variant_unref(r);
    if (!options.extension.empty()) {
        // focusedWindow() returns true as soon as the extension replies, even with no window
        // focused, so it serves as a probe and its result is dropped.
        const bool exported = waitFor(
            [&] {
                Focused f;
                return focusedWindow(f);
            },
            60s);
        if (!exported) return fail("the extension does not answer on the session bus");
    }
    return true;
}

bool GnomeSession::startRemoteDesktop() {
    std::string why;
    GVariant* r =
        call(bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
             "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)", 5000, &why);
    if (!r) return fail("remote desktop: " + why);
    const char* path = nullptr;
    // "&o" borrows the path from `r`, so it is copied before `r` is released. Storing it before
    // Start also lets stop() end a session whose Start failed.
    g_variant_get(r, "(&o)", &path);
    remoteSession_ = path;
    g_variant_unref(r);
    r = call(bus_, "org.gnome.Mutter.RemoteDesktop", remoteSession_,
             "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, 5000, &why);
    if (!r) return fail("remote desktop Start: " + why);
    g_variant_unref(r);
    return true;
}

// Sends one press or release. True means that Mutter accepted the event, not that an application
// has handled it yet.
bool GnomeSession::key(unsigned keysym, bool pressed) {
    if (!bus_ || remoteSession_.empty()) return false;
    GVariant* r = call(bus_, "org.gnome.Mutter.RemoteDesktop", remoteSession_,
                       "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                       g_variant_new("(ub)", keysym, gboolean(pressed)));
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// A press that fails is not followed by a release. The pause spaces successive keys.
bool GnomeSession::tap(unsigned keysym) {
    const bool ok = key(keysym, true) && key(keysym, false);
    std::this_thread::sleep_for(30ms);
    return ok;
}

// For Ctrl and Shift around X the order is Ctrl down, Shift down, X down and up, Shift up, Ctrl
// up.
bool GnomeSession::chord(const std::vector<unsigned>& modifiers, unsigned keysym) {
    bool ok = true;
    // key() stands left of && so that it runs even after an earlier failure. With the operands
    // swapped, one failed call would skip the rest, and in the release loop that would leave
    // modifiers held down.
    for (unsigned m : modifiers) ok = key(m, true) && ok;
    ok = tap(keysym) && ok;
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) ok = key(*it, false) && ok;
    std::this_thread::sleep_for(30ms);
    return ok;
}

// Stops at the first key that fails, so part of the text may already be typed. The cast to
// unsigned char keeps a byte above 0x7f from being sign-extended: 0xe9 stays 0xe9 instead of
// becoming 0xffffffe9.
bool GnomeSession::type(const std::string& text) {
    for (char c : text) {
        // Latin-1 keysyms are the characters themselves; Mutter adds Shift
        // where the layout needs it.
        const unsigned sym = c == '\n' ? 0xff0d : (unsigned char)c;
        if (!tap(sym)) return false;
    }
    return true;
}

bool GnomeSession::movePointer(double dx, double dy) {
    if (!bus_ || remoteSession_.empty()) return false;
    GVariant* r = call(bus_, "org.gnome.Mutter.RemoteDesktop", remoteSession_,
                       "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionRelative",
                       g_variant_new("(dd)", dx, dy));
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// Steers by feedback: read the position, move by the difference, read again. With the pointer at
// (100, 50) and a target of (400, 300), the first move is (300, 250), and the next reading shows
// whether it landed there.
bool GnomeSession::click(int x, int y) {
    int px = 0, py = 0;
    for (int i = 0; i < 5; ++i) {
        if (!pointer(px, py)) return false;
        if (px == x && py == y) break;
        movePointer(x - px, y - py);
        std::this_thread::sleep_for(100ms);
    }
    // The button is pressed only if the last reading was exactly the target, so a pointer that
    // went astray does not click something else.
    if (px != x || py != y) return false;
    constexpr unsigned kLeftButton = 0x110;  // BTN_LEFT
    for (bool pressed : {true, false}) {
        GVariant* r = call(bus_, "org.gnome.Mutter.RemoteDesktop", remoteSession_,
                           "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerButton",
                           g_variant_new("(ib)", int(kLeftButton), gboolean(pressed)));
        if (!r) return false;
        g_variant_unref(r);
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool GnomeSession::pointer(int& x, int& y) {
    if (!bus_) return false;
    GVariant* r = call(bus_, "io.mivra.Grammar.Shell", "/io/mivra/Grammar/Shell",
                       "io.mivra.Grammar.Shell", "Pointer", nullptr, "(ii)", 2000);
    if (!r) return false;
    g_variant_get(r, "(ii)", &x, &y);
    g_variant_unref(r);
    return true;
}

// Reads Mutter's current monitor state, picks a scale for one monitor, and sends back a complete
// layout, since ApplyMonitorsConfig describes all the monitors at once. On failure `why` holds the
// reason.
bool GnomeSession::scaleMonitor(std::size_t index, double scale, std::string& why) {
    if (!bus_) return why = "no session bus", false;
    const char* kConfig = "org.gnome.Mutter.DisplayConfig";
    GVariant* state = call(bus_, kConfig, "/org/gnome/Mutter/DisplayConfig", kConfig,
                           "GetCurrentState", nullptr, nullptr, 5000, &why);
    if (!state) return false;
    guint32 serial = 0;
    GVariant* monitors = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial,
                  &monitors, nullptr, &properties);
    guint32 layout = 2;  // physical
    // When the property is missing, the lookup leaves `layout` at the value set above.
    g_variant_lookup(properties, "layout-mode", "u", &layout);
    struct Mon {
        std::string connector, mode;
        int width = 0;
        double scale = 1;
    };
    std::vector<Mon> mons;
    for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
        GVariant* m = g_variant_get_child_value(monitors, i);
        const char* connector = nullptr;
        GVariantIter* modes = nullptr;
        g_variant_get(m, "((&ssss)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr,
                      &modes, nullptr);
        Mon mon{connector, "", 0, 1};
        const char* id = nullptr;
        gint w = 0, h = 0;
        gdouble refresh = 0, preferred = 1;
        GVariant* scales = nullptr;
        GVariant* props = nullptr;
        while (g_variant_iter_next(modes, "(&siidd@ad@a{sv})", &id, &w, &h, &refresh, &preferred,
                                   &scales, &props)) {
            gboolean current = FALSE;
            g_variant_lookup(props, "is-current", "b", &current);
            if (current) {
                mon.mode = id;
                mon.width = w;
                // `mon` is appended only after its modes are read, so mons.size() is the index of
                // the monitor in hand. The other monitors keep the default scale of 1 and are sent
                // back with it.
                if (mons.size() == index) {
                    gsize n = 0;
                    const gdouble* all =
                        static_cast<const gdouble*>(g_variant_get_fixed_array(scales, &n, 8));
                    // The search starts from scale 1. For a wish of 1.5 and the choices 1, 1.25,
                    // 1.5 and 1.75, it moves to 1.25, then to 1.5, and stays there because 1.75 is
                    // farther away.
                    for (gsize k = 0; k < n; ++k)
                        if (std::abs(all[k] - scale) < std::abs(mon.scale - scale))
                            mon.scale = all[k];
                }
            }
            // The "@" formats hand out a new reference on every round, so both are released here,
            // whether or not the mode is the current one.
            g_variant_unref(scales);
            g_variant_unref(props);
        }
        g_variant_iter_free(modes);
        g_variant_unref(m);
        mons.push_back(mon);
    }
    g_variant_unref(monitors);
    g_variant_unref(properties);
    g_variant_unref(state);
    if (index >= mons.size()) return why = "no such monitor", false;
    // The nearest scale must also be close. A wish of 1.3 that finds only 1.25 is 0.05 off and is
    // refused, while rounding differences below 0.01 pass.
    if (std::abs(mons[index].scale - scale) > 0.01)
        return why = "Mutter offers no scale near " + std::to_string(scale) + " for " +
                     mons[index].connector,
               false;

    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    int x = 0;
    for (std::size_t i = 0; i < mons.size(); ++i) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssa{sv})"));
        g_variant_builder_add(&list, "(ss@a{sv})", mons[i].connector.c_str(), mons[i].mode.c_str(),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", x, 0, mons[i].scale, 0u, i == 0,
                              g_variant_builder_end(&list));
        // The next monitor starts where this one ends. A width of 1280 at scale 2 advances `x` by
        // 640 in a logical layout and by 1280 in a physical one.
        x += layout == 1 ? int(std::lround(mons[i].width / mons[i].scale)) : mons[i].width;
    }
    // `serial` ties the request to the state read above; Mutter refuses it if the monitors have
    // changed since.
    GVariant* r = call(
        bus_, kConfig, "/org/gnome/Mutter/DisplayConfig", kConfig, "ApplyMonitorsConfig",
        g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&logical),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, 5000, &why);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// True means that the extension answered, not that a window has the focus: with none focused,
// `client` is empty. The reply's second rectangle is unpacked only to match the format and is then
// dropped.
bool GnomeSession::focusedWindow(Focused& out) {
    if (!bus_) return false;
    GVariant* r =
        call(bus_, "io.mivra.Grammar.Shell", "/io/mivra/Grammar/Shell", "io.mivra.Grammar.Shell",
             "FocusedWindow", nullptr, "(bis(iiii)(iiii))", 2000);
    if (!r) return false;
    gboolean found = FALSE;
    const char* client = nullptr;
    int fx, fy, fw, fh;
    g_variant_get(r, "(bi&s(iiii)(iiii))", &found, &out.pid, &client, &out.x, &out.y, &out.width,
                  &out.height, &fx, &fy, &fw, &fh);
    // `client` points into the reply, so it is copied before the unref.
    out.client = found ? client : "";
    g_variant_unref(r);
    return true;
}

// Can be called at any stage and more than once: fail() uses it on a half-built session and the
// destructor calls it again. The remote-desktop session is ended first, while the bus and shell
// can still answer, with a limit of 1 s in case the shell hangs.
void GnomeSession::stop() {
    if (bus_) {
        if (!remoteSession_.empty()) {
            if (GVariant* r =
                    call(bus_, "org.gnome.Mutter.RemoteDesktop", remoteSession_,
                         "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, 1000))
                g_variant_unref(r);
            remoteSession_.clear();
        }
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    // Clients go before the buses they are connected to, so the shell does not lose its buses
    // while still running.
    shell_.stop();
    wireplumber_.stop();
    pipewire_.stop();
    a11y_.stop();
    sessionBus_.stop();
    systemBus_.stop();
    if (!runtime_.empty()) {
        // The error code keeps remove_all() from throwing, which matters because the destructor
        // runs this code.
        std::error_code ec;
        fs::remove_all(runtime_, ec);
        runtime_.clear();
    }
}

}  // namespace mivra::testing
