/*
 * Serves a Wayland session on sway or another wlroots compositor. Window and monitor positions
 * come from sway's IPC: a request opens its own connection, and the JSON reply is parsed into
 * views or monitors that the placement functions turn into global coordinates. Keys, the Wayland
 * clipboard and the idle watch are connected at start and connected again together when a paste
 * finds the keyboard gone. Where one of these pieces is lacking, the X11Session base or the screen
 * corner takes over. The parsing and placement functions keep no state, while SwaySession owns the
 * connections and the main loop watch that feeds the idle client.
 */
#include "platform/linux/sway_session.hpp"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.hpp"
#include "platform/linux/wayland/idle_watch.hpp"
#include "platform/linux/wayland/virtual_keyboard.hpp"
#include "platform/linux/wayland_clipboard.hpp"
#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {
namespace {

using nlohmann::json;

// Needs all four numbers: a rectangle lacking one, or holding a string there, counts as absent
// rather than being filled with zeros.
std::optional<Rect> rectOf(const json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) return std::nullopt;
    auto num = [&](const char* k) -> std::optional<double> {
        auto v = it->find(k);
        if (v == it->end() || !v->is_number()) return std::nullopt;
        return v->get<double>();
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!x || !y || !w || !h) return std::nullopt;
    return Rect{*x, *y, *w, *h};
}

// Walks the tree depth first and appends a view before those of its children, tiled children
// before floating ones; SwayViewFor relies on this order when it takes the first match. Nodes
// without an integer pid, or of another type, add no view but are still searched for children. The
// depth limit bounds the recursion whatever the reply contains.
void collect(const json& node, std::vector<SwayView>& out, int depth) {
    if (!node.is_object() || depth > 64) return;
    auto pid = node.find("pid");
    const std::string type = node.value("type", "");
    if (pid != node.end() && pid->is_number_integer() &&
        (type == "con" || type == "floating_con")) {
        auto rect = rectOf(node, "rect");
        auto window = rectOf(node, "window_rect");
        // For example, rect at (100, 50) and window_rect (2, 28, 796, 570) give content (102, 78,
        // 796, 570). A window with either rectangle missing is left out, since it could not be
        // placed.
        if (rect && window) {
            SwayView v;
            v.pid = pid->get<std::int64_t>();
            v.focused = node.value("focused", false);
            v.xwayland = node.value("shell", "") == "xwayland";
            // window_rect is measured from rect: sway's borders and title
            // bar sit between them.
            v.content =
                Rect{rect->x + window->x, rect->y + window->y, window->width, window->height};
            out.push_back(v);
        }
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto it = node.find(children);
        if (it == node.end() || !it->is_array()) continue;
        for (const json& child : *it) collect(child, out, depth + 1);
    }
}

// Reads exactly `n` bytes, waiting at most until `deadline`.
bool readAll(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        // Worked out afresh on each round, so that a reply arriving in small pieces cannot stretch
        // the total wait. Less than a millisecond left truncates to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll cut short by a signal goes round again; the deadline check above is
        // what ends the loop.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        const ssize_t r = read(fd, buf + got, n - got);
        // Zero means that the other end closed before all the bytes came: a partial message is a
        // failure.
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// A plain array without a terminating zero, so sizeof gives exactly the 6 bytes that go on the
// wire.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// 6 bytes of magic, then two 32-bit fields, length and type: 14 in all.
constexpr std::size_t kHeader = sizeof kMagic + 8;
// A tree of a few hundred windows is well under this.
constexpr std::uint32_t kMaxReply = 64u << 20;

// Each IPC question is asked anew, so positions follow the windows without a cache to invalidate.
// What it does keep is the set of Wayland clients, any of which may be missing, and the flag for
// typing seen through accessibility.
class SwaySession : public X11Session {
  public:
    // The name is built from socket_ after the path was moved into it; this works because socket_
    // is declared before name_, and members are initialised in the order of declaration.
    SwaySession(X11Connection* x11, std::string socketPath, std::string desktop)
        : X11Session(x11),
          socket_(std::move(socketPath)),
          name_((socket_.empty() ? "wlroots (" : "sway (") +
                (desktop.empty() ? std::string("?") : desktop) + ")"),
          clipboard_(x11) {
        // sway's X window manager mirrors each Wayland copy into X a moment
        // later; counted, that mirror would look like a newer X copy, and
        // sway refuses X reads while a Wayland window has the focus.
        clipboard_.onConnected([x11] {
            if (x11) x11->skipWindowManagerClipboard();
        });
    }

    std::string_view name() const override { return name_; }
    bool wayland() const override { return true; }

    ~SwaySession() override {
        // The watch holds pointers to idle_ and idleWatch_, so it must go before the members are
        // destroyed.
        if (idleWatch_) g_source_remove(idleWatch_);
    }

    void start() override {
        // Asks for the tree only to learn whether the IPC answers; the windows in it are not used
        // here.
        const bool ipc = tree().has_value();
        const WaylandWhy whyNot = connectWayland();
        base::logf(
            "{} "
            "会话：窗口位置={}，粘贴={}，粘贴内容={}，指针=聚焦窗口中心，输入活动={}"
            "辅助功能文字事件 + "
            "XInput2（XWayland 窗口），快捷键=X11（仅 XWayland 窗口）",
            name_, ipc ? "sway IPC get_tree" : "无（屏幕右下角）",
            keyboard_ ? "虚拟键盘协议" : "XTest（仅 XWayland 窗口）",
            clipboard_.available() ? "wlr data-control 剪贴板" : "X 剪贴板",
            idle_ ? std::string(idle_->mechanism()) + " + " : std::string());
        base::logf("{} 会话：剪贴板监控={}", name_,
                   clipboard_.available() ? "X 剪贴板 + wlr data-control（Wayland 程序）"
                                          : "仅 X 剪贴板（XWayland 程序）");
        if (!ipc) {
            base::printf("提示：{}，Wayland 程序中的气泡将显示在屏幕右下角。\n",
                         socket_.empty() ? std::string("合成器没有 sway IPC（SWAYSOCK 未设置）")
                                         : "无法连接 sway IPC（" + socket_ + "）");
        }
        if (!keyboard_) {
            base::printf(
                "提示：合成器不提供虚拟键盘（{}），无法向 Wayland 程序粘贴；"
                "写回只能通过辅助功能完成。\n",
                whyNot.keyboard);
        }
        if (!idle_) {
            base::printf(
                "提示：合成器不提供空闲通知（{}），在 Wayland 程序中只有改动文字或移动光标的按键"
                "才会让气泡淡出，点击不会。\n",
                whyNot.idle);
        }
        if (!clipboard_.available()) {
            base::printf(
                "提示：合成器不提供 wlr data-control（{}），粘贴内容只放在 X 剪贴板上，"
                "Wayland 程序可能粘贴到旧内容；写回将改用辅助功能。\n",
                whyNot.clipboard);
        }
        if (socket_.empty()) {
            base::print(
                "提示：全局快捷键只在 XWayland 窗口中有效；请在合成器的配置中把命令 "
                "mivra-grammar --settings 绑定到一个按键。\n");
        } else {
            base::printf(
                "提示：sway 下全局快捷键只在 XWayland 窗口中有效；请在 ~/.config/sway/config "
                "中加入一行：{}，然后执行 swaymsg reload。\n",
                kSwayBindsym);
        }
        if (!clipboard_.available()) {
            base::print(
                "提示：sway 下 Wayland 程序中的复制不会被剪贴板监控看到（只看到 XWayland "
                "程序的复制）。\n");
        }
    }

    bool needsClientFrame() const override { return true; }
    Placement placementFor(std::int64_t pid, bool windowRelative) override {
        // With an empty frame there is no surface to compare with the window, so no shadow is
        // taken off.
        return placementForClient(pid, windowRelative, ClientFrame{});
    }
    Placement placementForClient(std::int64_t pid, bool windowRelative,
                                 const ClientFrame& frame) override {
        const auto views = tree();
        // Without a tree, window-relative extents cannot be placed, so the caller is sent to the
        // fallback anchor; other extents are taken as already global.
        if (!views) return windowRelative ? Placement{Placement::Kind::Unknown, {}} : Placement{};
        return PlaceOnSway(*views, pid, windowRelative, frame);
    }

    std::optional<Point> pointer() override {
        // sway tells no client where the pointer is: the focused window's
        // centre is where the user's attention is, the corner otherwise.
        if (auto views = tree()) {
            // Content (102, 78, 796, 570) gives the point (500, 363). For a focused XWayland
            // window without a pointer answer from X, the centre serves as well.
            for (const SwayView& v : *views) {
                if (!v.focused) continue;
                // Over an XWayland window the X pointer is current.
                if (v.xwayland) {
                    if (auto p = X11Session::pointer()) return p;
                }
                return Point{v.content.x + v.content.width / 2, v.content.y + v.content.height / 2};
            }
        }
        // The base class computes this through the virtual monitors(), so the corner is that of
        // sway's focused output when the IPC answers.
        const Rect a = fallbackAnchor();
        return Point{a.x, a.y};
    }

    std::vector<Monitor> monitors() override {
        auto outputs = SwayRequest(socket_, kSwayGetOutputs);
        if (!outputs) return X11Session::monitors();
        // Only the work areas depend on this second request: if it fails, each monitor's work area
        // is its whole frame.
        auto spaces = SwayRequest(socket_, kSwayGetWorkspaces);
        auto out = ParseSwayOutputs(*outputs, spaces.value_or(""));
        return out.empty() ? X11Session::monitors() : out;
    }

    bool consumeInputActivity() override {
        // Both sources are consumed before they are combined. Called inside the expression below,
        // they would be skipped by the short circuit, and their activity would be reported again
        // on a later call.
        const bool x = X11Session::consumeInputActivity();
        const bool seat = idle_ && idle_->consume();
        return std::exchange(typed_, false) || seat || x;
    }
    void noteTypingSeen() override { typed_ = true; }

    // sway gives Wayland clients the X clipboard only once an XWayland
    // window has had the focus: what the shell writes goes on the Wayland
    // clipboard too.
    std::int64_t clipboardChanges() override { return clipboard_.changes(); }
    std::optional<ClipboardText> readClipboard() override { return clipboard_.read(); }
    void clipboardWritten(std::string_view text) override { clipboard_.written(text); }
    std::int64_t pasteFetches() override { return clipboard_.pasteFetches(); }

    // Tries the virtual keyboard up to twice, then the X server's key injection. The clipboard
    // offer comes before any key, since the keystroke is what makes the target window read it.
    bool postPaste() override {
        clipboard_.offerPaste();
        // The compositor hands our keys to whichever window has the focus,
        // Wayland or XWayland alike. A keyboard lost with a restarted
        // compositor is made again once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Reconnects the clipboard and the idle watch too, not just the keyboard.
            if (!keyboard_ || !keyboard_->alive()) connectWayland();
            if (keyboard_ && keyboard_->control('v')) return true;
            // Dropping the keyboard makes the next attempt connect a new one; after the second
            // failure it also leaves the next paste to start with a fresh connection.
            keyboard_.reset();
        }
        return X11Session::postPaste();
    }

  private:
    // Why each Wayland piece could not be had; empty where it was.
    struct WaylandWhy {
        std::string keyboard, clipboard, idle;
    };

    // The virtual keyboard, the Wayland clipboard and the idle timer: at
    // start, and again when a paste finds the compositor's connection gone.
    WaylandWhy connectWayland() {
        WaylandWhy why;
        keyboard_ = wayland::VirtualKeyboard::connect(nullptr, why.keyboard);
        clipboard_.connect(why.clipboard);
        watchIdle(why.idle);
        return why;
    }

    // When no idle client can be had, idleWatch_ stays 0, which the destructor and stopWatch read
    // as no watch.
    void watchIdle(std::string& why) {
        stopWatch(idleWatch_);
        idle_ = wayland::IdleWatch::connect(nullptr, why);
        // Should the compositor go away, typing events still serve.
        if (idle_) idleWatch_ = dispatchWhileOpen(idle_, idleWatch_);
    }

    // A client replaced (a paste that found the keyboard gone connects all
    // three again) must not leave its watch behind: it would dispatch the
    // new client, or none, from a closed descriptor.
    static void stopWatch(guint& source) {
        if (source) g_source_remove(source);
        source = 0;
    }

    // Dispatches `client`'s events from the main loop; once the compositor
    // closes the connection, drops the client and clears `source`, the
    // watch this returns.
    template <class Client>
    static guint dispatchWhileOpen(std::unique_ptr<Client>& client, guint& source) {
        // Points at the owner's members rather than at the client, so that the callback can empty
        // them. Both must therefore outlive the source. GLib calls the delete function below
        // however the source ends, whether removed from outside or by its own callback.
        struct Slot {
            std::unique_ptr<Client>* client;
            guint* source;
        };
        // Hang-up and error are watched as well as input, so that a closed connection wakes the
        // callback and is noticed.
        return g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, client->fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](gint, GIOCondition, gpointer data) -> gboolean {
                auto* slot = static_cast<Slot*>(data);
                if ((*slot->client)->dispatch()) return G_SOURCE_CONTINUE;
                *slot->source = 0;
                // The id was cleared first because returning G_SOURCE_REMOVE destroys the source:
                // a later g_source_remove with the old id would name a source that no longer
                // exists.
                slot->client->reset();
                return G_SOURCE_REMOVE;
            },
            new Slot{&client, &source}, [](gpointer data) { delete static_cast<Slot*>(data); });
    }

    // nullopt means that the IPC gave no reply; an empty vector means a reply in which no window
    // was found.
    std::optional<std::vector<SwayView>> tree() const {
        auto reply = SwayRequest(socket_, kSwayGetTree);
        if (!reply) return std::nullopt;
        return ParseSwayTree(*reply);
    }

    std::string socket_;
    std::string name_;
    std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
    WaylandClipboard clipboard_;
    std::unique_ptr<wayland::IdleWatch> idle_;
    guint idleWatch_ = 0;
    // Set by noteTypingSeen and cleared by the next consumeInputActivity, so several events
    // between two calls count as one.
    bool typed_ = false;
};

}  // namespace

std::vector<SwayView> ParseSwayTree(std::string_view text) {
    std::vector<SwayView> out;
    // Parsing with exceptions off returns a discarded value for malformed text, which becomes an
    // empty list here.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return out;
    collect(root, out, 0);
    return out;
}

// Inactive outputs and those without a usable size are dropped. Malformed outputs give an empty
// list, on which the caller falls back to GDK's view; malformed workspaces cost only the work
// areas.
std::vector<Monitor> ParseSwayOutputs(std::string_view outputs, std::string_view workspaces) {
    std::vector<Monitor> out;
    const json all = json::parse(outputs, nullptr, false);
    if (!all.is_array()) return out;
    const json spaces = json::parse(workspaces, nullptr, false);
    for (const json& o : all) {
        if (!o.is_object() || !o.value("active", false)) continue;
        const auto rect = rectOf(o, "rect");
        if (!rect || rect->width <= 0 || rect->height <= 0) continue;
        // The work area starts as the whole output and is narrowed below if a workspace says so.
        Monitor m{*rect, *rect, 1};
        if (auto scale = o.find("scale"); scale != o.end() && scale->is_number())
            m.scale = scale->get<double>() > 0 ? scale->get<double>() : 1;
        const std::string name = o.value("name", "");
        if (spaces.is_array()) {
            // The visible workspace on this output shows what the panels leave: an output of
            // 1920x1080 with a workspace at (0, 30, 1920, 1050) keeps its frame but gets a work
            // area that begins 30 units down.
            for (const json& w : spaces) {
                if (!w.is_object() || !w.value("visible", false) || w.value("output", "") != name)
                    continue;
                if (auto area = rectOf(w, "rect"); area && area->width > 0 && area->height > 0)
                    m.workArea = *area;
            }
        }
        // The focused output stands in for the primary one, which callers expect first;
        // fallbackAnchor uses the front entry.
        if (o.value("focused", false))
            out.insert(out.begin(), m);
        else
            out.push_back(m);
    }
    return out;
}

// Prefers the focused window of the process, then its first one in tree order. The view is
// returned by value, so it does not depend on the list.
std::optional<SwayView> SwayViewFor(const std::vector<SwayView>& views, std::int64_t pid,
                                    bool windowRelative) {
    const SwayView* first = nullptr;
    for (const SwayView& v : views) {
        if (v.pid != pid) continue;
        if (v.focused) return v;
        if (!first) first = &v;
    }
    if (first) return *first;
    // Extents that are already global need no window, so no guess is made for them.
    if (!windowRelative) return std::nullopt;
    // The process has no window in the tree under this pid, so the focused Wayland window is taken
    // instead. XWayland views are passed over: PlaceOnSway would treat the window-relative extents
    // as global ones.
    for (const SwayView& v : views) {
        if (v.focused && !v.xwayland) return v;
    }
    return std::nullopt;
}

// Finds how far inside the client's surface the visible window begins. A surface of 852x652 shown
// as 800x600 leaves 52 each way: a first child at (26, 23) is taken as the offset, while one at
// (60, 10) lies beyond the margin and gives the even split (26, 26).
Point ShadowOffset(Size shown, const ClientFrame& frame) {
    // Clamped at zero, so a surface smaller than the shown window, or an unknown one, never shifts
    // the origin the other way.
    const double dx = std::max(0.0, frame.surface.width - shown.width);
    const double dy = std::max(0.0, frame.surface.height - shown.height);
    if (dx == 0 && dy == 0) return {};
    // GTK draws its shadow lower than it is wide (it falls downward), so the
    // margins are not even: the first child shows where the window begins.
    if (frame.content && frame.content->x >= 0 && frame.content->x <= dx && frame.content->y >= 0 &&
        frame.content->y <= dy)
        return *frame.content;
    return {dx / 2, dy / 2};
}

Placement PlaceOnSway(const std::vector<SwayView>& views, std::int64_t pid, bool windowRelative,
                      const ClientFrame& frame) {
    const auto view = SwayViewFor(views, pid, windowRelative);
    if (!view) return windowRelative ? Placement{Placement::Kind::Unknown, {}} : Placement{};
    // XWayland clients know their X position, which is the layout position.
    if (view->xwayland) return {};
    // The origin is the corner of the client's whole surface, shadow included, because its extents
    // are measured from there. Content at (102, 78) with a shadow offset of (26, 23) gives (76,
    // 55), and an element at x 126 in the window lands at 202.
    const Point shadow = ShadowOffset({view->content.width, view->content.height}, frame);
    return {Placement::Kind::Window, {view->content.x - shadow.x, view->content.y - shadow.y}};
}

// One request and one reply over a connection of its own. Any failure, from the connection to a
// malformed header, gives nullopt, and callers then use their fallbacks. It runs on the calling
// thread, which waits for the answer.
std::optional<std::string> SwayRequest(const std::string& socketPath, std::uint32_t type,
                                       std::string_view payload) {
    sockaddr_un addr{};
    // A path that fills sun_path is refused too: one byte has to remain for the terminating zero,
    // which the zeroed addr provides.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Closes the socket on every return below, early or not.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;

    std::string message(kMagic, sizeof kMagic);
    const std::uint32_t length = std::uint32_t(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);  // native byte order
    message.append(reinterpret_cast<const char*>(&type), 4);
    message.append(payload);
    for (std::size_t sent = 0; sent < message.size();) {
        // A stream socket may accept only part of the message, hence the loop. MSG_NOSIGNAL turns
        // a peer that has closed into an error return; otherwise SIGPIPE would by default end the
        // process.
        const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        sent += std::size_t(n);
    }

    // One second covers header and body together; the count starts once the request has been sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char header[kHeader];
    if (!readAll(fd, header, kHeader, deadline)) return std::nullopt;
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
    std::uint32_t replyLength = 0, replyType = 0;
    // Copied out because the char buffer is not guaranteed to be aligned for 32-bit reads.
    std::memcpy(&replyLength, header + sizeof kMagic, 4);
    std::memcpy(&replyType, header + sizeof kMagic + 4, 4);
    // The length comes from the other end, so it is checked before memory is allocated for it. A
    // reply of another type does not answer this request.
    if (replyType != type || replyLength > kMaxReply) return std::nullopt;
    std::string reply(replyLength, '\0');
    if (!readAll(fd, reply.data(), replyLength, deadline)) return std::nullopt;
    return reply;
}

// An empty socketPath is valid: IPC requests then fail at once, and the session works as a plain
// wlroots one with whatever Wayland protocols it could connect.
std::unique_ptr<SessionLayer> MakeSwaySession(X11Connection* x11, std::string socketPath,
                                              std::string desktopName) {
    return std::make_unique<SwaySession>(x11, std::move(socketPath), std::move(desktopName));
}

}  // namespace mivra::platform::linux_desktop
