// sway's answers turned into placements, without a compositor: the tree
// walk, which window an application's text is in, the drawn shadow taken
// off, and the IPC framing against a socket of our own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/sway_session.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// Trimmed from a real get_tree of sway 1.7: gedit tiled beside an XWayland
// xterm, and a floating gedit window on another workspace.
constexpr const char* kTree = R"({
  "id": 1, "type": "root", "rect": {"x": 0, "y": 0, "width": 1280, "height": 800},
  "nodes": [{"id": 3, "type": "output", "name": "HEADLESS-1", "nodes": [
    {"id": 4, "type": "workspace", "name": "1", "nodes": [
      {"id": 5, "type": "con", "pid": 100, "shell": "xdg_shell", "focused": true,
       "rect": {"x": 0, "y": 25, "width": 640, "height": 775},
       "window_rect": {"x": 2, "y": 0, "width": 636, "height": 773}},
      {"id": 6, "type": "con", "pid": 200, "shell": "xwayland", "focused": false,
       "rect": {"x": 640, "y": 25, "width": 640, "height": 775},
       "window_rect": {"x": 2, "y": 0, "width": 636, "height": 773}}],
     "floating_nodes": []},
    {"id": 7, "type": "workspace", "name": "2", "nodes": [],
     "floating_nodes": [
      {"id": 8, "type": "floating_con", "pid": 100, "shell": "xdg_shell", "focused": false,
       "rect": {"x": 190, "y": 26, "width": 900, "height": 747},
       "window_rect": {"x": 0, "y": 0, "width": 900, "height": 747}}]}]}]
})";

TEST(SwayTree, FindsEveryApplicationWindowWithSwaysDecorationsTakenOff) {
    const auto views = ParseSwayTree(kTree);
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].pid, 100);
    EXPECT_TRUE(views[0].focused);
    EXPECT_FALSE(views[0].xwayland);
    EXPECT_EQ(views[0].content, (Rect{2, 25, 636, 773}));
    EXPECT_TRUE(views[1].xwayland);
    EXPECT_EQ(views[2].content, (Rect{190, 26, 900, 747}));

    for (const char* broken : {"", "{", "[]", R"({"nodes": 5})",
                               R"({"nodes": [{"type": "con", "pid": 1, "rect": {"x": 0}}]})"}) {
        EXPECT_TRUE(ParseSwayTree(broken).empty()) << broken;
    }
}

TEST(SwayTree, PlacesEachKindOfWindow) {
    const auto views = ParseSwayTree(kTree);
    struct Case {
        const char* what;
        std::int64_t pid;
        bool windowRelative;
        ClientFrame frame;
        Placement::Kind kind;
        Point origin;
    };
    const ClientFrame flush{{636, 773}, Point{0, 0}};
    const Case cases[] = {
        // Its focused window wins over its other one.
        {"tiled, no shadow", 100, true, flush, Placement::Kind::Window, {2, 25}},
        // GTK's shadow: the surface is 52 px larger, the window begins at
        // (26, 23), and the window sway shows begins there.
        {"shadow from the first child",
         100,
         true,
         ClientFrame{{688, 825}, Point{26, 23}},
         Placement::Kind::Window,
         {2 - 26, 25 - 23}},
        {"shadow without children: halves",
         100,
         true,
         ClientFrame{{688, 825}, std::nullopt},
         Placement::Kind::Window,
         {2 - 26, 25 - 26}},
        {"child outside the margin: halves",
         100,
         true,
         ClientFrame{{688, 825}, Point{60, 10}},
         Placement::Kind::Window,
         {2 - 26, 25 - 26}},
        {"xwayland reports global extents", 200, false, flush, Placement::Kind::Screen, {}},
        // A sandboxed client reports another pid: the focused window.
        {"unknown pid, window-relative", 999, true, flush, Placement::Kind::Window, {2, 25}},
        {"unknown pid, global extents", 999, false, flush, Placement::Kind::Screen, {}},
    };
    for (const Case& c : cases) {
        const Placement p = PlaceOnSway(views, c.pid, c.windowRelative, c.frame);
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.origin, c.origin) << c.what;
    }
    // Nothing focused that could hold the text: honest about not knowing.
    const std::vector<SwayView> unfocused = {views[1], views[2]};
    EXPECT_EQ(PlaceOnSway(unfocused, 999, true, flush).kind, Placement::Kind::Unknown);
    EXPECT_EQ(PlaceOnSway({}, 100, true, flush).kind, Placement::Kind::Unknown);
}

// get_outputs and get_workspaces of sway 1.7 with two headless outputs, the
// second scaled x2 and focused, a bar on the first, and one output disabled.
TEST(SwayTree, OutputsBecomeMonitorsWithTheirWorkspacesAreaTheFocusedFirst) {
    constexpr const char* kOutputs = R"([
      {"name": "HEADLESS-1", "active": true, "focused": false, "scale": 1.0,
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 800}},
      {"name": "HEADLESS-2", "active": true, "focused": true, "scale": 2.0,
       "rect": {"x": 1280, "y": 0, "width": 640, "height": 400}},
      {"name": "HEADLESS-3", "active": false, "focused": false, "scale": 1.0,
       "rect": {"x": 0, "y": 0, "width": 0, "height": 0}}])";
    constexpr const char* kSpaces = R"([
      {"name": "1", "output": "HEADLESS-1", "visible": true,
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 776}},
      {"name": "3", "output": "HEADLESS-1", "visible": false,
       "rect": {"x": 0, "y": 0, "width": 1, "height": 1}},
      {"name": "2", "output": "HEADLESS-2", "visible": true,
       "rect": {"x": 1280, "y": 0, "width": 640, "height": 400}}])";
    const auto monitors = ParseSwayOutputs(kOutputs, kSpaces);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (Monitor{{1280, 0, 640, 400}, {1280, 0, 640, 400}, 2}));
    EXPECT_EQ(monitors[1], (Monitor{{0, 0, 1280, 800}, {0, 0, 1280, 776}, 1}));
    // Without workspaces the outputs are used whole; garbage gives nothing.
    EXPECT_EQ(ParseSwayOutputs(kOutputs, "").at(1).workArea, (Rect{0, 0, 1280, 800}));
    EXPECT_TRUE(ParseSwayOutputs("{", kSpaces).empty());
}

// sway started from a text console sets neither XDG_SESSION_TYPE=wayland
// nor XDG_CURRENT_DESKTOP: its socket is the sign.
TEST(SwayTree, SwaysSocketMakesASwaySession) {
    struct Case {
        const char* waylandDisplay;
        const char* type;
        const char* desktop;
        const char* swaysock;
        bool wayland;
        DesktopKind kind;
    };
    const Case cases[] = {
        {"wayland-1", "tty", nullptr, "/run/user/1000/sway-ipc.sock", true, DesktopKind::Wlroots},
        {"wayland-1", nullptr, nullptr, "/run/user/1000/sway-ipc.sock", true, DesktopKind::Wlroots},
        {"wayland-1", "wayland", "sway", "/run/user/1000/sway-ipc.sock", true,
         DesktopKind::Wlroots},
        // A stale socket variable without a Wayland display is no session.
        {nullptr, "x11", nullptr, "/run/user/1000/sway-ipc.sock", false, DesktopKind::Other},
        {"wayland-1", "tty", nullptr, "", false, DesktopKind::Other},
        // What the desktop names itself wins.
        {"wayland-0", "wayland", "GNOME", "/tmp/sway.sock", true, DesktopKind::Gnome},
    };
    for (const Case& c : cases) {
        auto get = [&](const char* name) -> const char* {
            const std::string_view n(name);
            if (n == "WAYLAND_DISPLAY") return c.waylandDisplay;
            if (n == "XDG_SESSION_TYPE") return c.type;
            if (n == "XDG_CURRENT_DESKTOP") return c.desktop;
            if (n == "SWAYSOCK") return c.swaysock;
            return nullptr;
        };
        const SessionInfo info = DetectSession(get);
        EXPECT_EQ(info.wayland, c.wayland) << c.swaysock << " " << (c.type ? c.type : "-");
        EXPECT_EQ(info.desktop, c.kind) << c.swaysock << " " << (c.desktop ? c.desktop : "-");
        EXPECT_EQ(info.swaySocket, c.swaysock);
    }
}

// A socket that answers one request with `reply` as it is.
class FakeSway {
  public:
    explicit FakeSway(std::string reply) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("mivra-ipc-" + std::to_string(getpid()) + ".sock"))
                    .string();
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 1);
        server_ = std::thread([this, reply = std::move(reply)] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char header[14];
            std::size_t got = 0;
            while (got < sizeof header) {
                const ssize_t n = read(c, header + got, sizeof header - got);
                if (n <= 0) break;
                got += std::size_t(n);
            }
            request_.assign(header, got);
            if (write(c, reply.data(), reply.size()) < 0) {
            }
            close(c);
        });
    }
    ~FakeSway() {
        server_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& request() const { return request_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::thread server_;
    std::string request_;
};

std::string frame(const std::string& magic, std::uint32_t length, std::uint32_t type,
                  const std::string& payload) {
    std::string out = magic;
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out + payload;
}

TEST(SwayTree, IpcReplyIsTakenOnlyWhenWhole) {
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a whole reply", frame("i3-ipc", 2, kSwayGetTree, "{}"), "{}"},
        {"another protocol", frame("x3-ipc", 2, kSwayGetTree, "{}"), std::nullopt},
        {"the reply to another request", frame("i3-ipc", 2, 0, "{}"), std::nullopt},
        {"cut short", frame("i3-ipc", 10, kSwayGetTree, "{}"), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        FakeSway sway(c.reply);
        EXPECT_EQ(SwayRequest(sway.path(), kSwayGetTree), c.expected) << c.what;
        // The request itself: magic, empty payload, GET_TREE.
        EXPECT_EQ(sway.request(), frame("i3-ipc", 0, kSwayGetTree, "")) << c.what;
    }
    EXPECT_EQ(SwayRequest("/nonexistent/sway.sock", kSwayGetTree), std::nullopt);
}

}  // namespace
}  // namespace mivra::platform::linux_desktop
