/*
 * Runs a private KDE Wayland session for a test: a session bus, the accessibility bus and a
 * virtual KWin, with keyboard input through the remote-desktop portal. start() brings these up in
 * order, exports their addresses into the process's environment, and registers a D-Bus object for
 * KWin scripts to report to. Questions about windows go through askKWin(), which loads a small
 * script and pumps the main context until its answer lands in answer_. Keys go through
 * portalSession_, which startPortalKeyboard() obtains. A failed step goes through fail(), which
 * stops everything and keeps the reason.
 */
#include "desktop/kde_desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/agent_harness.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// `exec` replaces the shell with the program, so stopping the started process stops the program
// itself. Only descriptors 1 and 2 are redirected, which leaves the bus's address pipe alone.
std::vector<std::string> logged(const std::vector<std::string>& argv, const fs::path& log) {
    std::string cmd = "exec";
    for (const auto& a : argv) cmd += " " + shellQuote(a);
    return {"/bin/sh", "-c", cmd + " >>" + shellQuote(log.string()) + " 2>&1"};
}

// Blocks until the reply, which the caller must unref, or returns null on an error, a timeout or a
// reply of another type than `replyType`. `*error` is written only on failure. It does not
// dispatch signals or incoming calls; those wait for pumpUntil(). Note that `error` comes before
// `timeoutMs` in the parameters.
GVariant* call(GDBusConnection* bus, const char* dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* replyType = nullptr,
               std::string* error = nullptr, int timeoutMs = 5000) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
    if (!reply && error) *error = err ? err->message : "no reply";
    if (err) g_error_free(err);
    return reply;
}

// Waits while pumping the default main context, where this connection's
// signals and method calls are dispatched.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // `done` is tested before the clock, so a condition that already holds succeeds whatever the
    // limit. The iteration does not block, and the 10 ms sleep, taken only when nothing was
    // dispatched, keeps the loop from spinning.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// `why` is complete before stop() runs, so it may be built from a Process's error(), and stop()
// does not clear error_.
bool KdeDesktop::fail(const std::string& why) {
    error_ = why;
    stop();
    return false;
}

std::string KdeDesktop::log() const {
    return readFile(dir_ / "kwin.log") + readFile(dir_ / "session-bus.log");
}

bool KdeDesktop::start(const fs::path& dir, int outputs) {
    dir_ = dir;
    // Everything already in `dir` is deleted, so the folder must be the session's own.
    fs::remove_all(dir_);
    for (const char* d : {"home", "config", "data", "cache", "state"})
        fs::create_directories(dir_ / d);
    // Socket paths have a length limit that a build folder's path can pass.
    char tmpl[] = "/tmp/mivra-kde.XXXXXX";
    if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
    run_ = tmpl;
    // The process's own environment is changed, and stop() does not restore it. This comes before
    // the first child is started, since the children inherit it.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_SESSION_DESKTOP", "KDE", 1);
    setenv("KDE_FULL_SESSION", "true", 1);
    setenv("KDE_SESSION_VERSION", "5", 1);
    // Values from the desktop the test was launched on would point children at another display or
    // change how they use accessibility. DISPLAY and WAYLAND_DISPLAY are set again once KWin is
    // up.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "NO_AT_BRIDGE",
                          "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY", "SWAYSOCK"})
        unsetenv(v);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    std::string address;
    {
        SpawnOptions o;
        o.passFd = fds[1];
        const bool ok = sessionBus_.start(
            logged({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                    "--address=unix:path=" + (run_ / "bus").string()},
                   dir_ / "session-bus.log"),
            o);
        // Without this, a daemon that dies before printing would not show as end of file, and
        // poll() would wait its full 10 s.
        close(fds[1]);
        if (ok) {
            pollfd p{fds[0], POLLIN, 0};
            char c;
            // Reads byte by byte up to the newline. The 10 s limit applies to each byte, and a
            // timeout or end of file ends the loop; an empty address then counts as failure.
            while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
                address.push_back(c);
        }
        close(fds[0]);
        if (address.empty()) return fail("the session bus did not start: " + sessionBus_.error());
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return fail("cannot reach the session bus");
    if (!a11y_.start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}))
        return fail("at-spi-bus-launcher: " + a11y_.error());

    // A copy loses the file capability (cap_sys_resource) that a container
    // may refuse to exec; KWin runs without it.
    const fs::path kwin = dir_ / "kwin_wayland";
    std::error_code ec;
    // The error code turns a missing or unreadable program into a reported failure instead of an
    // exception.
    fs::copy_file("/usr/bin/kwin_wayland", kwin, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy kwin_wayland: " + ec.message());
    // KWin starts the program it is given once XWayland is up, with DISPLAY
    // set: that program tells us the display.
    const fs::path displayFile = dir_ / "display";
    // The last argument is a whole command for KWin to run. It must arrive as one argument with
    // $DISPLAY unexpanded, because DISPLAY was unset above and only the program KWin starts has
    // it.
    if (!kwin_.start(logged(
            {kwin.string(), "--virtual", "--xwayland", "--no-lockscreen", "--socket",
             "wayland-mivra", "--width", "1280", "--height", "800", "--output-count",
             std::to_string(outputs), "/bin/sh -c 'echo $DISPLAY > " + displayFile.string() + "'"},
            dir_ / "kwin.log")))
        return fail("kwin_wayland: " + kwin_.error());
    std::string display;
    const bool up = waitFor(
        [&] {
            display = readFile(displayFile);
            // `echo` ends the file with a newline, so ":1\n" becomes ":1". The file can exist
            // before its text is written, so an empty one counts as not ready yet.
            while (!display.empty() && std::isspace((unsigned char)display.back()))
                display.pop_back();
            return !display.empty() && fs::exists(run_ / "wayland-mivra");
        },
        60s);
    if (!up) return fail("KWin did not start (no XWayland display)");
    setenv("WAYLAND_DISPLAY", "wayland-mivra", 1);
    setenv("DISPLAY", display.c_str(), 1);
    // The socket can exist before KWin has its name on the bus, and askKWin() addresses it by that
    // name.
    if (!waitFor(
            [&] {
                GVariant* r = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   g_variant_new("(s)", "org.kde.KWin"), "(b)");
                if (!r) return false;
                gboolean owned = FALSE;
                g_variant_get(r, "(b)", &owned);
                g_variant_unref(r);
                return bool(owned);
            },
            30s))
        return fail("KWin is not on the session bus");

    // Services the bus starts from now on (the portals) must find the
    // compositor and know they serve KDE; Plasma's start-up tells the bus
    // this in a real login. The portal's dialogs are Qt Wayland windows.
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    for (const char* name :
         {"WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
          "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
          "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
        if (const char* v = getenv(name)) g_variant_builder_add(&env, "{ss}", name, v);
    g_variant_builder_add(&env, "{ss}", "QT_QPA_PLATFORM", "wayland");
    std::string why;
    GVariant* r =
        call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr, &why);
    if (!r) return fail("UpdateActivationEnvironment: " + why);
    g_variant_unref(r);

    // The test's own scripts answer into this object.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
            // Runs inside pumpUntil(), on the thread that pumps the context. `text` points into
            // `params`, and the assignment to answer_ copies it.
            const char* text = nullptr;
            g_variant_get(params, "(&s)", &text);
            static_cast<KdeDesktop*>(self)->answer_ = text;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='io.mivra.Test'><method name='Report'>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // The object is registered with `this` as its data, so stop() must unregister it before the
    // KdeDesktop goes away. An id of 0 means that the registration failed.
    object_ = g_dbus_connection_register_object(bus_, "/io/mivra/Test", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (!object_) return fail("cannot export the test's object");
    // startPortalKeyboard() has already called fail() when it returns false.
    if (!startPortalKeyboard()) return false;
    return true;
}

// Runs `body` as a KWin script and returns what it passes to report(), or nothing if the script
// does not load or stays silent for 5 s. The counter gives each script a name of its own,
// mivra-test-1, mivra-test-2 and so on, since KWin does not load a second script under a name
// still in use. bus_ must be connected.
std::optional<std::string> KdeDesktop::askKWin(const std::string& body) {
    const std::string plugin = "mivra-test-" + std::to_string(++scripts_);
    const fs::path file = dir_ / (plugin + ".js");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // KWin loads it. report() is addressed to this connection's unique name, so the answer comes
    // back to this process.
    std::ofstream(file) << "function report(text) { callDBus(\""
                        << g_dbus_connection_get_unique_name(bus_)
                        << "\", \"/io/mivra/Test\", \"io.mivra.Test\", \"Report\", text); }\n"
                        << body << "\n";
    // Clears the answer of an earlier script, which would otherwise end the wait at once.
    answer_.reset();
    GVariant* r = call(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                       g_variant_new("(ss)", file.c_str(), plugin.c_str()), "(i)");
    if (!r) return std::nullopt;
    int id = -1;
    g_variant_get(r, "(i)", &id);
    g_variant_unref(r);
    if (id < 0) return std::nullopt;
    if ((r = call(bus_, "org.kde.KWin", "/" + std::to_string(id), "org.kde.kwin.Script", "run",
                  nullptr)))
        g_variant_unref(r);
    // The report may arrive while `run` is still blocking, but it is dispatched only here. The
    // script is unloaded afterwards whether or not it answered.
    pumpUntil([&] { return answer_.has_value(); }, 5s);
    if ((r = call(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                  g_variant_new("(s)", plugin.c_str()), "(b)")))
        g_variant_unref(r);
    return answer_;
}

std::optional<KdeDesktop::Active> KdeDesktop::activeWindow() {
    const auto text = askKWin(
        "var w = workspace.activeClient;\n"
        "if (!w) report('none'); else { var b = w.bufferGeometry;\n"
        "report([w.pid, String(w).indexOf('X11') >= 0 ? 1 : 0, b.x, b.y, b.width, b.height]"
        ".join(' ')); }");
    // No active window and no answer from KWin both give nullopt, so a caller cannot tell them
    // apart.
    if (!text || *text == "none") return std::nullopt;
    Active a;
    int x11 = 0;
    // The script sends six numbers. "1234 1 10 20 800 600" is an X11 window of process 1234 at
    // (10, 20), 800 by 600. An answer that does not yield six integers is rejected whole.
    if (std::sscanf(text->c_str(), "%d %d %d %d %d %d", &a.pid, &x11, &a.x, &a.y, &a.width,
                    &a.height) != 6)
        return std::nullopt;
    a.x11 = x11 != 0;
    return a;
}

// True means that the script ran to its report, not that the window is seen on another screen; a
// caller that needs that must look at activeWindow() again.
bool KdeDesktop::moveActiveToNextScreen() {
    return askKWin("workspace.slotWindowToNextScreen(); report('moved');").has_value();
}

bool KdeDesktop::startPortalKeyboard() {
    // The portal builds request paths from the caller's unique name without its colon and with
    // dots turned into underscores. For :1.42 and token test1, the path ends in
    // /request/1_42/test1.
    std::string un = g_dbus_connection_get_unique_name(bus_) + 1;
    for (char& c : un)
        if (c == '.') c = '_';
    std::optional<std::pair<guint32, GVariant*>> got;
    auto request = [&](const char* method, GVariant* args, const std::string& token,
                       std::string& why) -> GVariant* {
        const std::string path = std::string(kPortalPath) + "/request/" + un + "/" + token;
        got.reset();
        // Subscribed before the method is called, so a Response sent right after the call cannot
        // be missed. That is possible only because the path can be worked out from the token in
        // advance.
        const guint sub = g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
                guint32 response = 2;
                GVariant* results = nullptr;
                g_variant_get(params, "(u@a{sv})", &response, &results);
                *static_cast<std::optional<std::pair<guint32, GVariant*>>*>(data) =
                    std::make_pair(response, results);
            },
            &got, nullptr);
        // The returned handle is not needed, as the path is already known. The longer limit leaves
        // time for the bus to start the portal on the first call.
        GVariant* r =
            call(bus_, kPortal, kPortalPath, kRemoteDesktop, method, args, "(o)", &why, 30000);
        if (r) g_variant_unref(r);
        const bool answered = r && pumpUntil([&] { return got.has_value(); }, 30s);
        // The callback writes into `got`, a local variable, so the subscription must end before
        // this function returns.
        g_dbus_connection_signal_unsubscribe(bus_, sub);
        if (!answered) {
            // If the call itself failed, `why` already holds the D-Bus error and is kept.
            if (why.empty()) why = std::string(method) + " got no answer";
            return nullptr;
        }
        // In the portal's protocol, 0 is success and other values mean that the request was
        // cancelled or ended otherwise. On success the caller takes over the results and must
        // unref them.
        if (got->first != 0) {
            why = std::string(method) + " answered " + std::to_string(got->first);
            g_variant_unref(got->second);
            return nullptr;
        }
        return got->second;
    };
    // The handle token put in here must equal the `token` passed to request(); with a different
    // one the subscription would listen on the wrong path.
    auto options = [](const char* token) {
        GVariantBuilder* b = g_variant_builder_new(G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(b, "{sv}", "handle_token", g_variant_new_string(token));
        return b;
    };
    std::string why;
    GVariantBuilder* o = options("test1");
    g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string("tests"));
    GVariant* res = request("CreateSession", g_variant_new("(a{sv})", o), "test1", why);
    // g_variant_new() has taken the builder's contents, but the builder itself is on the heap and
    // still has to be released.
    g_variant_builder_unref(o);
    if (!res) return fail("portal CreateSession: " + why);
    const char* handle = nullptr;
    // The handle is borrowed from `res`, so it is copied into portalSession_ before `res` is
    // released.
    if (g_variant_lookup(res, "session_handle", "&s", &handle)) portalSession_ = handle;
    g_variant_unref(res);
    o = options("test2");
    // In the portal's device bits, 1 is the keyboard. Devices have to be selected before Start.
    g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(1));
    res = request("SelectDevices", g_variant_new("(oa{sv})", portalSession_.c_str(), o), "test2",
                  why);
    g_variant_builder_unref(o);
    if (!res) return fail("portal SelectDevices: " + why);
    g_variant_unref(res);
    o = options("test3");
    res = request("Start", g_variant_new("(osa{sv})", portalSession_.c_str(), "", o), "test3", why);
    g_variant_builder_unref(o);
    if (!res) return fail("portal Start: " + why);
    g_variant_unref(res);
    return true;
}

// Returns false before the portal session exists and after stop(). True means that the portal took
// the event, not that a window has received it.
bool KdeDesktop::key(unsigned keysym, bool pressed) {
    if (!bus_ || portalSession_.empty()) return false;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    GVariant* r = call(
        bus_, kPortal, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", portalSession_.c_str(), &none, int(keysym), pressed ? 1u : 0u));
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// A failed press sends no release, and the pause keeps keys apart.
bool KdeDesktop::tap(unsigned keysym) {
    const bool ok = key(keysym, true) && key(keysym, false);
    std::this_thread::sleep_for(30ms);
    return ok;
}

bool KdeDesktop::chord(const std::vector<unsigned>& modifiers, unsigned keysym) {
    bool ok = true;
    // The call stands before `&& ok` so that every modifier is sent even after a failure. The same
    // order in the release loop keeps a modifier from staying down.
    for (unsigned m : modifiers) ok = key(m, true) && ok;
    ok = tap(keysym) && ok;
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) ok = key(*it, false) && ok;
    std::this_thread::sleep_for(30ms);
    return ok;
}

// A newline is sent as the Return keysym and other bytes as their own value, so 'a' is 0x61. The
// first failed key ends the typing, with the earlier ones already sent.
bool KdeDesktop::type(const std::string& text) {
    for (char c : text) {
        const unsigned sym = c == '\n' ? 0xff0d : (unsigned char)c;
        if (!tap(sym)) return false;
    }
    return true;
}

// Works on a half-started session and when called again, as each part is skipped or reset once it
// is gone. The portal session is closed while the bus still runs, with a 1 s limit so that a hung
// portal cannot hold up the teardown.
void KdeDesktop::stop() {
    if (bus_) {
        if (!portalSession_.empty()) {
            if (GVariant* r = call(bus_, kPortal, portalSession_, "org.freedesktop.portal.Session",
                                   "Close", nullptr, nullptr, nullptr, 1000))
                g_variant_unref(r);
            portalSession_.clear();
        }
        // Unregistered while the connection still exists, so that no later call can reach this
        // object through the pointer it was registered with.
        if (object_) g_dbus_connection_unregister_object(bus_, object_);
        object_ = 0;
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    // The bus goes last, after the programs connected to it.
    kwin_.stop();
    a11y_.stop();
    sessionBus_.stop();
    if (!run_.empty()) {
        // The document portal mounts its FUSE folder in the runtime folder;
        // with the portal gone the mount stays, dead, and nothing under it
        // can be removed.
        const fs::path doc = run_ / "doc";
        // umount2() needs a privilege that an ordinary user lacks, and fusermount is the way for
        // those. Both detach lazily, so a folder still in use does not block them. If nothing was
        // mounted there, both fail and the removal below goes ahead.
        if (umount2(doc.c_str(), MNT_DETACH) != 0) run({"fusermount", "-u", "-z", doc.string()});
        std::error_code ec;
        fs::remove_all(run_, ec);
        run_.clear();
    }
}

}  // namespace mivra::testing
