/*
 * Serves a GNOME Wayland session by layering a GNOME Shell extension, Mutter's idle monitor and
 * the remote desktop portal over the X11 session it derives from. start() has to run first: it
 * opens the session bus, creates the portal and learns whether the extension is there, and without
 * a bus the X11 paths are what remains. Window, pointer and monitor queries are blocking calls to
 * the extension, each with a fallback when it is absent or does not answer. Hotkey presses and
 * idle signals arrive as D-Bus callbacks that set members, which the polling methods later read.
 * The free functions at the end turn a focused-window answer into a placement without touching the
 * bus.
 */
#include "platform/linux/gnome_session.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/log.hpp"
#include "platform/linux/remote_desktop_portal.hpp"

namespace mivra::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperInterface = "io.mivra.Grammar.Shell";
constexpr const char* kIdleName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kIdlePath = "/org/gnome/Mutter/IdleMonitor/Core";
// Asking GNOME Shell is a round trip on the UI thread: a shell that does not
// answer must not stall the agent for long.
constexpr int kHelperTimeoutMs = 300;
// The extension's key and an X11 grab can both see one press while an
// XWayland window has the focus.
constexpr auto kHotkeyRepeat = std::chrono::milliseconds(300);

// A reply that arrives after the layer is gone: nothing of it may be touched.
bool cancelled(GError* err) {
    // Ownership depends on the result: err is freed only when this returns true. For null or any
    // other error it returns false and the caller still has to handle and free it.
    if (!err || !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    g_error_free(err);
    return true;
}

// The name watch, the signal subscriptions and the async idle call all hold a raw pointer to this
// object, so the destructor has to detach each of them. GDBus delivers these callbacks in the main
// context of the thread that subscribed, which is why the plain flags below carry no lock: keep
// start(), registration and polling on that one thread.
class GnomeWayland : public X11Session {
  public:
    GnomeWayland(X11Connection* x11, std::string desktop)
        : X11Session(x11),
          name_("GNOME Wayland (" + (desktop.empty() ? "?" : desktop) + ")"),
          cancel_(g_cancellable_new()) {}

    ~GnomeWayland() override {
        // Cancelling comes first so that an AddUserActiveWatch reply still in flight ends in
        // cancelled() and returns before it uses this object.
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        // The portal was built on bus_, so it goes before the bus reference is dropped below.
        portal_.reset();
        if (!bus_) return;
        // GDBus ids are never zero, so zero here means the subscription was never made.
        for (guint id : {hotkeySub_, idleSub_})
            if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
        if (watch_) g_bus_unwatch_name(watch_);
        g_object_unref(bus_);
    }

    std::string_view name() const override { return name_; }
    bool wayland() const override { return true; }

    void start() override {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_) {
            portal_ = std::make_unique<RemoteDesktopPortal>(
                bus_, RemoteDesktopPortal::Texts{"GNOME 会询问是否允许，允许后顶栏显示共享指示图标",
                                                 "xdg-desktop-portal-gnome",
                                                 // The clipboard we just wrote is an X selection;
                                                 // Mutter hands it to Wayland clients only once it
                                                 // has seen the owner change. Measured: a key right
                                                 // after the write pasted the previous content;
                                                 // this much later, the new one.
                                                 std::chrono::milliseconds(300)});
            // Asked synchronously so that the log lines below and the first queries already know
            // the answer; the watch reports only once the main loop runs. Its first report usually
            // repeats this state, and helperChanged() then ignores it.
            helper_ = hasOwner(kShellHelperName);
            // The extension may be enabled, or the shell restarted, later.
            watch_ = g_bus_watch_name_on_connection(
                bus_, kShellHelperName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                    static_cast<GnomeWayland*>(self)->helperChanged(true);
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    static_cast<GnomeWayland*>(self)->helperChanged(false);
                },
                this, nullptr);
        }
        base::logf("{} 会话：辅助功能照常读写文本；X11 程序（XWayland）的窗口照旧处理", name_);
        if (helper_) {
            base::logf("GNOME Shell 扩展 {} 已连接：气泡位置、鼠标位置和快捷键由它提供",
                       kShellHelperName);
        } else {
            logMissingHelper();
        }
        base::logf("输入检测：Mutter 空闲监视（org.gnome.Mutter.IdleMonitor）和辅助功能的输入事件");
        base::logf(
            "粘贴回退：经远程桌面门户（org.freedesktop.portal.RemoteDesktop）发送 Ctrl+V，"
            "首次粘贴时才启动；GNOME 会询问一次是否允许远程控制键盘，之后顶栏显示共享指示图标");
    }

    Placement placementFor(std::int64_t pid, bool windowRelative) override {
        // With no extension the D-Bus round trip is skipped altogether, and the empty answer
        // leaves the decision to windowRelative.
        return GnomePlacement(helper_ ? focusedWindow() : std::nullopt, pid, windowRelative);
    }
    // The client frame is only compared with the buffer width the extension reports, so without
    // the extension there is nothing to compare it with.
    bool needsClientFrame() const override { return helper_; }
    Placement placementForClient(std::int64_t pid, bool windowRelative,
                                 const ClientFrame& frame) override {
        return GnomePlacement(helper_ ? focusedWindow() : std::nullopt, pid, windowRelative, frame);
    }

    // A failed call ends in the same fallback as a missing extension, so the result always holds a
    // point, though not always the real pointer position.
    std::optional<Point> pointer() override {
        if (helper_) {
            if (GVariant* r = callHelper("Pointer", "(ii)")) {
                gint x = 0, y = 0;
                g_variant_get(r, "(ii)", &x, &y);
                g_variant_unref(r);
                return Point{double(x), double(y)};
            }
        }
        // The X pointer is stale over Wayland windows: the corner is honest.
        const Rect a = fallbackAnchor();
        return Point{a.x, a.y};
    }

    // Through the extension the key is GNOME Shell's own.
    bool hotkeyEverywhere() const override { return helper_; }

    std::vector<Monitor> monitors() override {
        // An extension from an older version of the agent has no Monitors:
        // XWayland's own view then serves.
        GVariant* r = helper_ ? callHelper("Monitors", "(a((iiii)(iiii)d))") : nullptr;
        if (!r) return X11Session::monitors();
        std::vector<Monitor> out;
        GVariantIter* it = nullptr;
        g_variant_get(r, "(a((iiii)(iiii)d))", &it);
        gint x, y, w, h, wx, wy, ww, wh;
        gdouble scale = 1;
        while (g_variant_iter_next(it, "((iiii)(iiii)d)", &x, &y, &w, &h, &wx, &wy, &ww, &wh,
                                   &scale)) {
            // The values are plain integers and a double, so skipping an entry leaves nothing to
            // free; a monitor without area is dropped.
            if (w <= 0 || h <= 0) continue;
            const Rect frame{double(x), double(y), double(w), double(h)};
            // An empty work area falls back to the whole monitor, and a scale of zero or less
            // becomes 1.
            const Rect area =
                ww > 0 && wh > 0 ? Rect{double(wx), double(wy), double(ww), double(wh)} : frame;
            out.push_back({frame, area, scale > 0 ? scale : 1});
        }
        g_variant_iter_free(it);
        g_variant_unref(r);
        // If every entry was dropped, XWayland's list is used rather than reporting no monitors.
        return out.empty() ? X11Session::monitors() : out;
    }

    bool registerHotkey(std::function<void()> onPress) override {
        onHotkey_ = std::move(onPress);
        // Both the X11 grab and the extension's signal run this one lambda, so they share
        // lastHotkey_. If the signal comes at 0 ms and the grab at 20 ms, the second is dropped; a
        // press at 400 ms counts. Dropped presses do not move lastHotkey_, so the window runs from
        // the last accepted press.
        auto fire = [this] {
            const auto now = Clock::now();
            if (lastHotkey_ && now - *lastHotkey_ < kHotkeyRepeat) return;
            lastHotkey_ = now;
            if (onHotkey_) onHotkey_();
        };
        const bool grabbed = X11Session::registerHotkey(fire);
        fire_ = fire;
        // Registering again replaces the handler but keeps the one subscription, which reads fire_
        // at the time of each signal.
        if (bus_ && !hotkeySub_) {
            hotkeySub_ = g_dbus_connection_signal_subscribe(
                bus_, kShellHelperName, kHelperInterface, "HotkeyPressed", kShellHelperPath,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer self) {
                    auto* s = static_cast<GnomeWayland*>(self);
                    if (s->fire_) s->fire_();
                },
                this, nullptr);
        }
        // Without the extension the key works only while an X11 window has
        // the focus; logMissingHelper said how to get it everywhere.
        return grabbed || hotkeySub_ != 0;
    }

    bool startInputMonitor() override {
        const bool x = X11Session::startInputMonitor();
        if (!bus_) return x;
        if (!idleSub_) {
            idleSub_ = g_dbus_connection_signal_subscribe(
                bus_, kIdleName, "org.gnome.Mutter.IdleMonitor", "WatchFired", kIdlePath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* params, gpointer self) {
                    auto* s = static_cast<GnomeWayland*>(self);
                    guint32 id = 0;
                    g_variant_get(params, "(u)", &id);
                    // The subscription filters on path and signal name but not on the id, so
                    // watches other than the latest one armed here are told apart by this
                    // comparison.
                    if (id != s->idleWatch_) return;
                    s->idleActive_ = true;
                    // A user-active watch fires once: arm the next one.
                    s->armIdleWatch();
                },
                this, nullptr);
        }
        armIdleWatch();
        // Success means the signal is subscribed; the reply to the arming call comes later, and
        // its failure is only logged.
        return true;
    }

    bool consumeInputActivity() override {
        // Each source is read and cleared before the results are combined. Calling the X11 one
        // inside the || chain could skip it, and its activity would then be reported again on the
        // next poll.
        const bool x = X11Session::consumeInputActivity();
        const bool typed = std::exchange(typed_, false);
        return std::exchange(idleActive_, false) || typed || x;
    }
    void noteTypingSeen() override { typed_ = true; }

    // Keys go through XTest only when the extension confirms an X11 client has the focus. No
    // extension, no answer or no focused window all lead to the portal, and without a bus there is
    // no portal and the result is false.
    bool postPaste() override {
        // An XWayland window takes XTest keys as on X11.
        if (helper_) {
            const auto focused = focusedWindow();
            if (focused && focused->found && !focused->wayland) return X11Session::postPaste();
        }
        return portal_ && portal_->paste();
    }

  private:
    bool hasOwner(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

    void helperChanged(bool present) {
        if (present == helper_) return;
        helper_ = present;
        if (present) {
            base::logf("GNOME Shell 扩展已连接：气泡位置、鼠标位置和快捷键由它提供");
        } else {
            logMissingHelper();
        }
    }

    void logMissingHelper() {
        base::logf("未找到 GNOME Shell 扩展 mivra-grammar@mivra");
        base::print(
            "提示：未启用 GNOME Shell 扩展 mivra-grammar@mivra，Wayland 程序中的气泡将显示在"
            "屏幕右下角而不是文字旁边，Ctrl+Shift+, 也只在 X11 窗口中有效。"
            "启用方法：运行 gnome-extensions enable mivra-grammar@mivra，然后注销并重新登录。\n");
    }

    // Returns a reference the caller must unref, or null on any failure. GLib checks the reply
    // against replyType and turns a mismatch into an error, so callers can unpack with the same
    // format unchecked. A failure leaves helper_ as it is; only the name watch changes that.
    GVariant* callHelper(const char* method, const char* replyType) {
        if (!bus_) return nullptr;
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            bus_, kShellHelperName, kShellHelperPath, kHelperInterface, method, nullptr,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHelperTimeoutMs, nullptr,
            &err);
        if (err) {
            base::logf("[dbg] GNOME Shell 扩展 {} 失败：{}", method, err->message);
            g_error_free(err);
        }
        return r;
    }

    // nullopt means the extension gave no answer, while a result with found false means it
    // answered that no window has the focus.
    std::optional<FocusedWindowInfo> focusedWindow() {
        GVariant* r = callHelper("FocusedWindow", "(bis(iiii)(iiii))");
        if (!r) return std::nullopt;
        gboolean found = FALSE;
        gint pid = 0, x, y, w, h, fx, fy, fw, fh;
        const char* client = nullptr;
        g_variant_get(r, "(bi&s(iiii)(iiii))", &found, &pid, &client, &x, &y, &w, &h, &fx, &fy, &fw,
                      &fh);
        // client is borrowed from r through "&s", so it has to be compared before r is released.
        FocusedWindowInfo out{bool(found), pid, std::string_view(client) == "wayland",
                              Rect{double(x), double(y), double(w), double(h)}};
        g_variant_unref(r);
        return out;
    }

    void armIdleWatch() {
        g_dbus_connection_call(
            bus_, kIdleName, kIdlePath, "org.gnome.Mutter.IdleMonitor", "AddUserActiveWatch",
            nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
            [](GObject* source, GAsyncResult* res, gpointer self) {
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                // This check must stay ahead of any use of self, which may already be destroyed
                // when the call was cancelled.
                if (cancelled(err)) return;
                auto* s = static_cast<GnomeWayland*>(self);
                if (!r) {
                    // Logged once per session object. Returning here also ends the re-arming
                    // chain, leaving X11 activity and noteTypingSeen() as the sources.
                    if (!s->idleFailed_) base::logf("Mutter 空闲监视不可用：{}", err->message);
                    s->idleFailed_ = true;
                    g_error_free(err);
                    return;
                }
                g_variant_get(r, "(u)", &s->idleWatch_);
                g_variant_unref(r);
            },
            this);
    }

    std::string name_;
    GCancellable* cancel_;
    GDBusConnection* bus_ = nullptr;
    guint watch_ = 0;
    // Whether the extension's bus name has an owner, not whether its calls succeed.
    bool helper_ = false;

    std::function<void()> onHotkey_, fire_;
    std::optional<Clock::time_point> lastHotkey_;
    guint hotkeySub_ = 0;

    guint idleSub_ = 0;
    guint32 idleWatch_ = 0;
    bool idleActive_ = false, idleFailed_ = false, typed_ = false;

    std::unique_ptr<RemoteDesktopPortal> portal_;
};

}  // namespace

// The match is by process id alone. An X11 client gets the default placement even when
// windowRelative is set; a Wayland client is placed from its buffer's origin, not its frame's.
Placement GnomePlacement(const std::optional<FocusedWindowInfo>& focused, std::int64_t pid,
                         bool windowRelative) {
    // Only the focused window's position is known; the bubble is about the
    // focused element, which is in it unless the focus moved meanwhile.
    if (focused && focused->found && focused->pid == pid) {
        if (!focused->wayland) return {};
        return {Placement::Kind::Window, Point{focused->buffer.x, focused->buffer.y}};
    }
    // Another window, or no answer: what the application says holds only
    // when it is not plainly window-relative.
    if (windowRelative) return {Placement::Kind::Unknown, {}};
    return {};
}

// Adds a scale when the buffer is a whole multiple of the width the application reports. A buffer
// of 2880 over a surface of 1440 gives 2; 2900 over 1440 gives about 2.01, within 0.05, and also
// becomes 2. A ratio of 1.5 rounds to 2 but is 0.5 off, so the scale stays untouched, as it does
// for ratios near 1. The width check also prevents a division by zero.
Placement GnomePlacement(const std::optional<FocusedWindowInfo>& focused, std::int64_t pid,
                         bool windowRelative, const ClientFrame& frame) {
    Placement at = GnomePlacement(focused, pid, windowRelative);
    if (at.kind != Placement::Kind::Window || frame.surface.width <= 0) return at;
    const double ratio = focused->buffer.width / frame.surface.width;
    const double whole = std::round(ratio);
    if (whole >= 2 && std::abs(ratio - whole) < 0.05) at.scale = whole;
    return at;
}

// Construction does not touch the bus; the returned layer works without the extension and the
// portal until start() is called.
std::unique_ptr<SessionLayer> CreateGnomeSession(X11Connection* x11, std::string desktopName) {
    return std::make_unique<GnomeWayland>(x11, std::move(desktopName));
}

}  // namespace mivra::platform::linux_desktop
