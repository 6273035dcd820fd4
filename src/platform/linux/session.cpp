#include "platform/linux/session.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/log.hpp"
#include "platform/linux/gnome_session.hpp"
#include "platform/linux/kde_session.hpp"
#include "platform/linux/sway_session.hpp"
#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// How far from the screen's edges the fallback anchor sits: the bubble goes
// beside it, so this is its distance from the corner.
constexpr double kCornerMargin = 16;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool names(std::string_view list, std::string_view want) {
    // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
    const std::string all = lower(list);
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = std::min(all.find(':', start), all.size());
        if (std::string_view(all).substr(start, end - start) == want) return true;
        start = end + 1;
    }
    return false;
}

Rect rectOf(const GdkRectangle& r) {
    return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
}

// A Wayland session whose desktop offers the agent nothing it knows:
// XWayland windows are served as on X11, Wayland clients are placed at the
// corner and their keys are seen only as typing.
class PlainWayland : public X11Session {
  public:
    PlainWayland(X11Connection* x11, std::string desktop)
        : X11Session(x11), name_("Wayland (" + (desktop.empty() ? "?" : desktop) + ")") {}
    std::string_view name() const override { return name_; }
    bool wayland() const override { return true; }

    void start() override {
        base::logf("Wayland 会话（{}）：气泡位置、全局快捷键和粘贴只对 X11 窗口有效", name_);
        base::print(
            "提示：当前桌面没有提供窗口位置，Wayland 程序中的气泡将显示在屏幕右下角；"
            "快捷键请在桌面设置中绑定命令 mivra-grammar --settings。\n");
    }

    Placement placementFor(std::int64_t, bool windowRelative) override {
        if (windowRelative) return {Placement::Kind::Unknown, {}};
        return {};
    }
    std::optional<Point> pointer() override {
        // The X pointer is stale over Wayland windows: the corner is honest.
        const Rect a = fallbackAnchor();
        return Point{a.x, a.y};
    }
    bool consumeInputActivity() override {
        const bool x = X11Session::consumeInputActivity();
        return std::exchange(typed_, false) || x;
    }
    void noteTypingSeen() override { typed_ = true; }

  private:
    std::string name_;
    bool typed_ = false;
};

}  // namespace

std::vector<Monitor> GdkMonitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        GdkRectangle g, w;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &w);
        if (g.width <= 0 || g.height <= 0) continue;
        if (w.width <= 0 || w.height <= 0) w = g;
        Monitor mon{rectOf(g), rectOf(w), double(gdk_monitor_get_scale_factor(m))};
        if (m == primary)
            out.insert(out.begin(), mon);
        else
            out.push_back(mon);
    }
    return out;
}

SessionInfo DetectSession(const std::function<const char*(const char*)>& get) {
    SessionInfo out;
    const char* display = get("WAYLAND_DISPLAY");
    const char* type = get("XDG_SESSION_TYPE");
    const char* sway = get("SWAYSOCK");
    out.swaySocket = sway ? sway : "";
    // sway started from a text console leaves XDG_SESSION_TYPE at "tty" and
    // sets no XDG_CURRENT_DESKTOP; its socket beside a Wayland display says
    // enough.
    const bool swayHere = !out.swaySocket.empty() && display && *display;
    out.wayland = (display && *display && type && lower(type) == "wayland") || swayHere;
    const char* desktop = get("XDG_CURRENT_DESKTOP");
    out.desktopName = desktop ? desktop : "";
    if (names(out.desktopName, "gnome")) {
        out.desktop = DesktopKind::Gnome;
    } else if (names(out.desktopName, "kde")) {
        out.desktop = DesktopKind::Kde;
    } else if (names(out.desktopName, "sway") || names(out.desktopName, "wlroots") ||
               names(out.desktopName, "river") || names(out.desktopName, "hyprland")) {
        out.desktop = DesktopKind::Wlroots;
    } else if (swayHere) {
        out.desktop = DesktopKind::Wlroots;
    }
    return out;
}

Placement X11Session::placementForClient(std::int64_t pid, bool windowRelative,
                                         const ClientFrame& frame) {
    if (!windowRelative) return {};
    const auto w = x11_ ? x11_->windowOfProcess(pid, frame.title) : std::nullopt;
    if (!w) return {Placement::Kind::Unknown, {}};
    // Window coordinates start at the content, inside the margins the
    // window keeps for its shadow: as it says, or split evenly.
    double left = 0, top = 0;
    if (w->frameExtents) {
        left = (*w->frameExtents)[0];
        top = (*w->frameExtents)[2];
    } else if (frame.surface.width > 0 && frame.surface.height > 0) {
        left = std::max(0.0, (w->bounds.width - frame.surface.width) / 2);
        top = std::max(0.0, (w->bounds.height - frame.surface.height) / 2);
    }
    return {Placement::Kind::Window, Point{w->bounds.x + left, w->bounds.y + top}};
}

Rect X11Session::fallbackAnchor() {
    const auto all = monitors();
    const Rect area = all.empty() ? Rect{0, 0, 1280, 800} : all.front().workArea;
    return Rect{area.x + area.width - kCornerMargin, area.y + area.height - kCornerMargin, 1, 1};
}

std::optional<Point> X11Session::pointer() {
    if (!x11_) return std::nullopt;
    return x11_->pointer();
}

bool X11Session::registerHotkey(std::function<void()> onPress) {
    return x11_ && x11_->grabHotkey(std::move(onPress));
}

bool X11Session::startInputMonitor() { return x11_ && x11_->startInputMonitor(); }

bool X11Session::consumeInputActivity() { return x11_ && x11_->consumeInputActivity(); }

bool X11Session::postPaste() { return x11_ && x11_->postCtrlV(); }

bool X11Session::holdKeys() {
    // A grab in XWayland keeps keys from X clients only; the Wayland ones
    // would go on getting them.
    return !wayland() && x11_ && x11_->holdKeys();
}

void X11Session::releaseKeys() {
    if (x11_) x11_->releaseKeys();
}

std::unique_ptr<SessionLayer> CreateSessionLayer(const SessionInfo& session, X11Connection* x11) {
    if (!session.wayland) return std::make_unique<X11Session>(x11);
    if (session.desktop == DesktopKind::Gnome) return CreateGnomeSession(x11, session.desktopName);
    if (session.desktop == DesktopKind::Kde) return CreateKdeSession(x11, session.desktopName);
    // Other wlroots compositors share sway's protocols but not its IPC.
    if (session.desktop == DesktopKind::Wlroots)
        return MakeSwaySession(x11, session.swaySocket, session.desktopName);
    return std::make_unique<PlainWayland>(x11, session.desktopName);
}

}  // namespace mivra::platform::linux_desktop
