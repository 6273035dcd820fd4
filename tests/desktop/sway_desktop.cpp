#include "desktop/sway_desktop.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/agent_harness.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

bool busNameAnswers(const std::string& address) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

// XWayland, started by sway as `nobody`, lets only that user in; a child
// that becomes `nobody` lets root in too (what `xhost +si:localuser:root`
// does), so that the test and the agent, run as root, can use it. Called
// before the test starts any thread, so the child may use Xlib.
bool letRootIn(const std::string& display) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        for (int i = 0; i < 400; ++i) {
            if (Display* d = XOpenDisplay(display.c_str())) {
                char user[] = "localuser\0root";
                XHostAddress host{FamilyServerInterpreted, 0, nullptr};
                XServerInterpretedAddress value{9, sizeof user - 11, user, user + 10};
                host.address = reinterpret_cast<char*>(&value);
                host.length = sizeof value;
                XAddHost(d, &host);
                XSync(d, False);
                XCloseDisplay(d);
                _exit(0);
            }
            usleep(50 * 1000);
        }
        _exit(1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool SwayDesktop::start(const fs::path& dir) {
    dir_ = dir;
    // Short: the IPC socket's path must fit a sockaddr_un.
    char runTemplate[] = "/tmp/mivra-sway-XXXXXX";
    if (!mkdtemp(runTemplate)) return error_ = "mkdtemp failed", false;
    run_ = runTemplate;
    const fs::path run = run_;
    const bool root = getuid() == 0;
    if (root && chown(run.c_str(), kNobody, kNobody) != 0) return error_ = "chown run dir", false;
    chmod(run.c_str(), 0700);

    // Our own configuration: no bar, no wallpaper, no user config. The exec
    // line tells us the names sway chose once it is up.
    const fs::path config = dir_ / "sway.conf";
    std::ofstream(config) << "xwayland force\n"
                             "output HEADLESS-1 resolution 1280x800 position 0 0\n"
                             "exec sh -c 'printf \"%s\\n%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" "
                             "\"$DISPLAY\" \"$SWAYSOCK\" > \"$XDG_RUNTIME_DIR/env.tmp\" && "
                             "mv \"$XDG_RUNTIME_DIR/env.tmp\" \"$XDG_RUNTIME_DIR/env\"'\n";
    chmod(config.c_str(), 0644);
    chmod(dir_.c_str(), 0755);

    std::vector<std::string> argv = {"sway", "-d", "-c", config.string()};
    if (root) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Not a nested compositor, and nothing of an earlier session: sway
    // takes a SWAYSOCK it finds as the path to listen on.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK"}) unsetenv(name);
    SpawnOptions o;
    o.keepStderr = true;
    o.extraEnv = {"XDG_RUNTIME_DIR=" + run.string(),
                  "WLR_BACKENDS=headless",
                  "WLR_LIBINPUT_NO_DEVICES=1",
                  "WLR_RENDERER=pixman",
                  "HOME=" + run.string(),
                  "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    // sway's log goes to a file we can print: through a shell redirect,
    // since the child's stderr is ours otherwise.
    std::string command;
    for (const auto& a : argv) command += shellQuote(a) + " ";
    command += "2> " + shellQuote((dir_ / "sway.log").string());
    if (!sway_.start({"sh", "-c", "exec " + command}, o)) return error_ = sway_.error(), false;

    const fs::path envFile = run / "env";
    if (!waitFor([&] { return fs::exists(envFile) || !sway_.running(); }, 20s) ||
        !fs::exists(envFile))
        return error_ = "sway did not start:\n" + log(), false;
    std::istringstream env(readFile(envFile));
    std::string wayland, display, sock;
    std::getline(env, wayland);
    std::getline(env, display);
    std::getline(env, sock);
    if (wayland.empty() || display.empty() || sock.empty())
        return error_ = "sway gave no display names:\n" + readFile(envFile), false;
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SWAYSOCK", sock.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "sway", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (root && !letRootIn(display))
        return error_ = "XWayland " + display + " did not let root in:\n" + log(), false;
    const bool xUp = waitFor(
        [&] {
            Display* d = XOpenDisplay(display.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr;
        },
        20s);
    if (!xUp) return error_ = "XWayland " + display + " does not answer:\n" + log(), false;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
    SpawnOptions bo;
    bo.passFd = fds[1];
    bool ok = sessionBus_.start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, bo);
    close(fds[1]);
    std::string address;
    if (ok) {
        // dbus-daemon writes the address and a newline once it listens.
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    }
    close(fds[0]);
    if (address.empty()) return error_ = "dbus-daemon did not start", false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!a11yLauncher_.start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}))
        return error_ = "at-spi-bus-launcher: " + a11yLauncher_.error(), false;
    if (!waitFor([&] { return busNameAnswers(address); }, 10s))
        return error_ = "the accessibility bus did not come up", false;
    return true;
}

void SwayDesktop::stop() {
    a11yLauncher_.stop();
    sessionBus_.stop();
    sway_.stop();
    if (!run_.empty()) {
        std::error_code ec;
        fs::remove_all(run_, ec);
        run_.clear();
    }
}

std::optional<std::string> SwayDesktop::swaymsg(const std::string& args) const {
    return capture("swaymsg " + args);
}

std::string SwayDesktop::log() const {
    const std::string all = readFile(dir_ / "sway.log");
    // The end says what went wrong; the debug start-up is long.
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

std::optional<Screen> grab(double scale) {
    auto out =
        capture(scale > 0 ? "grim -s " + std::to_string(scale) + " -t ppm -" : "grim -t ppm -");
    if (!out) return std::nullopt;
    std::istringstream in(*out);
    std::string magic;
    int maxval = 0;
    Screen s;
    in >> magic >> s.width >> s.height >> maxval;
    if (magic != "P6" || maxval != 255 || s.width <= 0 || s.height <= 0) return std::nullopt;
    in.get();
    const std::size_t size = std::size_t(s.width) * std::size_t(s.height) * 3;
    s.rgb.resize(size);
    in.read(s.rgb.data(), std::streamsize(size));
    if (std::size_t(in.gcount()) != size) return std::nullopt;
    return s;
}

}  // namespace mivra::testing
