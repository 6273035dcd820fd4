#include "platform/linux/gnome_session.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "base/log.hpp"

namespace mivra::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperInterface = "io.mivra.Grammar.Shell";
constexpr const char* kIdleName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kIdlePath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// Asking GNOME Shell is a round trip on the UI thread: a shell that does not
// answer must not stall the agent for long.
constexpr int kHelperTimeoutMs = 300;
// The first paste waits for the portal's consent dialog. The application
// is given about two seconds to show a paste before the text is written by
// accessibility instead; a keystroke later than this would land on top of
// that write, or paste the user's own clipboard once it is given back.
constexpr auto kPendingPasteLimit = std::chrono::milliseconds(1500);
// The clipboard we just wrote is an X selection; Mutter hands it to Wayland
// clients only once it has seen the owner change, and a paste key before that
// pastes the old clipboard. Measured: a key right after the write pasted the
// previous content; this much later, the new one.
constexpr auto kSelectionBridgeDelay = std::chrono::milliseconds(300);
// After the consent dialog closes, the keyboard focus goes back to the
// window it came from.
constexpr auto kDialogCloseDelay = std::chrono::milliseconds(400);
// The extension's key and an X11 grab can both see one press while an
// XWayland window has the focus.
constexpr auto kHotkeyRepeat = std::chrono::milliseconds(300);

constexpr std::uint32_t kKeyboardDevice = 1;
constexpr int kControlL = 0xffe3;
constexpr int kLowerV = 0x76;

std::string senderPathPart(GDBusConnection* bus) {
    // ":1.42" becomes "1_42" in portal request paths.
    std::string s = g_dbus_connection_get_unique_name(bus);
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

// A reply that arrives after the layer is gone: nothing of it may be touched.
bool cancelled(GError* err) {
    if (!err || !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    g_error_free(err);
    return true;
}

class GnomeWayland : public X11Session {
  public:
    GnomeWayland(X11Connection* x11, std::string desktop)
        : X11Session(x11),
          name_("GNOME Wayland (" + (desktop.empty() ? "?" : desktop) + ")"),
          cancel_(g_cancellable_new()) {}

    ~GnomeWayland() override {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        if (pasteTimer_) g_source_remove(pasteTimer_);
        if (!bus_) return;
        for (guint id : {hotkeySub_, idleSub_})
            if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
        for (auto& [path, r] : requests_) g_dbus_connection_signal_unsubscribe(bus_, r.sub);
        if (closedSub_) g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
        if (watch_) g_bus_unwatch_name(watch_);
        g_object_unref(bus_);
    }

    std::string_view name() const override { return name_; }
    bool wayland() const override { return true; }

    void start() override {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_) {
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
        return GnomePlacement(helper_ ? focusedWindow() : std::nullopt, pid, windowRelative);
    }
    bool needsClientFrame() const override { return helper_; }
    Placement placementForClient(std::int64_t pid, bool windowRelative,
                                 const ClientFrame& frame) override {
        return GnomePlacement(helper_ ? focusedWindow() : std::nullopt, pid, windowRelative, frame);
    }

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
            if (w <= 0 || h <= 0) continue;
            const Rect frame{double(x), double(y), double(w), double(h)};
            const Rect area =
                ww > 0 && wh > 0 ? Rect{double(wx), double(wy), double(ww), double(wh)} : frame;
            out.push_back({frame, area, scale > 0 ? scale : 1});
        }
        g_variant_iter_free(it);
        g_variant_unref(r);
        return out.empty() ? X11Session::monitors() : out;
    }

    bool registerHotkey(std::function<void()> onPress) override {
        onHotkey_ = std::move(onPress);
        auto fire = [this] {
            const auto now = Clock::now();
            if (lastHotkey_ && now - *lastHotkey_ < kHotkeyRepeat) return;
            lastHotkey_ = now;
            if (onHotkey_) onHotkey_();
        };
        const bool grabbed = X11Session::registerHotkey(fire);
        fire_ = fire;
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
                    if (id != s->idleWatch_) return;
                    s->idleActive_ = true;
                    // A user-active watch fires once: arm the next one.
                    s->armIdleWatch();
                },
                this, nullptr);
        }
        armIdleWatch();
        return true;
    }

    bool consumeInputActivity() override {
        const bool x = X11Session::consumeInputActivity();
        const bool typed = std::exchange(typed_, false);
        return std::exchange(idleActive_, false) || typed || x;
    }
    void noteTypingSeen() override { typed_ = true; }

    bool postPaste() override {
        // An XWayland window takes XTest keys as on X11.
        if (helper_) {
            const auto focused = focusedWindow();
            if (focused && focused->found && !focused->wayland) return X11Session::postPaste();
        }
        switch (portal_) {
            case Portal::Ready:
                sendCtrlVAfter(kSelectionBridgeDelay);
                return true;
            case Portal::Refused:
                return false;
            case Portal::Starting:
                pendingPaste_ = Clock::now();
                return true;
            case Portal::None:
                pendingPaste_ = Clock::now();
                return startPortal();
        }
        return false;
    }

  private:
    enum class Portal { None, Starting, Ready, Refused };
    struct Request {
        guint sub = 0;
        std::function<void(guint32, GVariant*)> done;
    };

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

    std::optional<FocusedWindowInfo> focusedWindow() {
        GVariant* r = callHelper("FocusedWindow", "(bis(iiii)(iiii))");
        if (!r) return std::nullopt;
        gboolean found = FALSE;
        gint pid = 0, x, y, w, h, fx, fy, fw, fh;
        const char* client = nullptr;
        g_variant_get(r, "(bi&s(iiii)(iiii))", &found, &pid, &client, &x, &y, &w, &h, &fx, &fy, &fw,
                      &fh);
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
                if (cancelled(err)) return;
                auto* s = static_cast<GnomeWayland*>(self);
                if (!r) {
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

    // ---- the remote desktop portal ----

    // Calls `method` with a fresh request token and runs `done` with the
    // request's Response (0 = granted, 1 = cancelled, 2 = failed).
    void portalRequest(const char* method, GVariant* args, const std::string& token,
                       std::function<void(guint32, GVariant*)> done) {
        const std::string path =
            std::string(kPortalPath) + "/request/" + senderPathPart(bus_) + "/" + token;
        Request& req = requests_[path];
        req.done = std::move(done);
        // Subscribed before the call, so that a quick answer is not missed.
        req.sub = g_dbus_connection_signal_subscribe(
            bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* objectPath, const gchar*, const gchar*,
               GVariant* params, gpointer self) {
                auto* s = static_cast<GnomeWayland*>(self);
                auto it = s->requests_.find(objectPath);
                if (it == s->requests_.end()) return;
                guint32 response = 2;
                GVariant* results = nullptr;
                g_variant_get(params, "(u@a{sv})", &response, &results);
                auto done = std::move(it->second.done);
                g_dbus_connection_signal_unsubscribe(s->bus_, it->second.sub);
                s->requests_.erase(it);
                if (done) done(response, results);
                g_variant_unref(results);
            },
            this, nullptr);
        g_dbus_connection_call(
            bus_, kPortalName, kPortalPath, kRemoteDesktop, method, args, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 30000, cancel_,
            [](GObject* source, GAsyncResult* res, gpointer self) {
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                if (cancelled(err)) return;
                if (r) {
                    g_variant_unref(r);
                    return;
                }
                static_cast<GnomeWayland*>(self)->portalFailed(err->message);
                g_error_free(err);
            },
            this);
    }

    std::string nextToken() { return "mivra" + std::to_string(++tokens_); }

    bool startPortal() {
        if (!bus_) return false;
        portal_ = Portal::Starting;
        base::logf(
            "正在启动远程桌面门户会话以发送粘贴键：GNOME "
            "会询问是否允许，允许后顶栏显示共享指示图标");
        const std::string token = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                              g_variant_new_string(nextToken().c_str()));
        portalRequest(
            "CreateSession", g_variant_new("(a{sv})", &opts), token,
            [this](guint32 response, GVariant* results) {
                const char* handle = nullptr;
                if (response != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                    portalRefused(response);
                    return;
                }
                session_ = handle;
                watchSessionClosed();
                selectDevices();
            });
        return true;
    }

    void selectDevices() {
        const std::string token = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
        portalRequest("SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &opts), token,
                      [this](guint32 response, GVariant*) {
                          if (response != 0) return portalRefused(response);
                          startSession();
                      });
    }

    void startSession() {
        const std::string token = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        portalRequest("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &opts), token,
                      [this](guint32 response, GVariant* results) {
                          guint32 devices = 0;
                          g_variant_lookup(results, "devices", "u", &devices);
                          if (response != 0 || !(devices & kKeyboardDevice)) {
                              portalRefused(response);
                              return;
                          }
                          portal_ = Portal::Ready;
                          base::logf("远程桌面门户已允许：粘贴键经门户发送");
                          if (pendingPaste_ && Clock::now() + kDialogCloseDelay - *pendingPaste_ <
                                                   kPendingPasteLimit)
                              sendCtrlVAfter(kDialogCloseDelay);
                          else if (pendingPaste_)
                              base::logf("[dbg] 门户允许得太晚，这次粘贴已改用辅助功能写回");
                          pendingPaste_.reset();
                      });
    }

    void watchSessionClosed() {
        if (closedSub_) g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
        closedSub_ = g_dbus_connection_signal_subscribe(
            bus_, kPortalName, "org.freedesktop.portal.Session", "Closed", session_.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer self) {
                auto* s = static_cast<GnomeWayland*>(self);
                // Stopped from the sharing indicator: ask again on the next
                // paste. A refusal closes it too, and stays a refusal.
                s->session_.clear();
                if (s->portal_ == Portal::Refused) return;
                base::logf("远程桌面门户会话已结束，下次粘贴时会再次询问");
                s->portal_ = Portal::None;
            },
            this, nullptr);
    }

    void portalRefused(guint32 response) {
        portal_ = Portal::Refused;
        pendingPaste_.reset();
        base::logf("远程桌面门户未允许（回应 {}）", response);
        base::print(
            "提示：未允许远程控制键盘，Wayland 程序中无法用粘贴写回，只能通过辅助功能写回"
            "（部分程序会因此多一步撤销或丢失格式）。重新启动本程序后会再次询问。\n");
    }

    void portalFailed(const char* why) {
        if (portal_ == Portal::Refused) return;
        portal_ = Portal::Refused;
        pendingPaste_.reset();
        base::logf("远程桌面门户不可用：{}", why);
        base::print(
            "提示：没有可用的远程桌面门户（xdg-desktop-portal-gnome），Wayland 程序中无法用粘贴"
            "写回，只能通过辅助功能写回。\n");
    }

    void sendCtrlVAfter(std::chrono::milliseconds delay) {
        // One keystroke however many pastes asked within the delay: each
        // would paste the same clipboard.
        if (pasteTimer_) g_source_remove(pasteTimer_);
        pasteTimer_ = g_timeout_add(
            guint(delay.count()),
            [](gpointer self) -> gboolean {
                auto* s = static_cast<GnomeWayland*>(self);
                s->pasteTimer_ = 0;
                if (s->portal_ == Portal::Ready) s->sendCtrlV();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void sendCtrlV() {
        // The portal handles calls on worker threads: sent together, the
        // release of Ctrl could overtake the V. Each key waits for the
        // previous one's reply.
        keys_.push_back({kControlL, true});
        keys_.push_back({kLowerV, true});
        keys_.push_back({kLowerV, false});
        keys_.push_back({kControlL, false});
        if (!keyInFlight_) nextKey();
    }

    void nextKey() {
        if (keys_.empty() || session_.empty()) {
            keys_.clear();
            keyInFlight_ = false;
            return;
        }
        const auto [sym, pressed] = keys_.front();
        keys_.pop_front();
        keyInFlight_ = true;
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(
            bus_, kPortalName, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
            g_variant_new("(oa{sv}iu)", session_.c_str(), &none, sym, pressed ? 1u : 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, cancel_,
            [](GObject* source, GAsyncResult* res, gpointer self) {
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                if (cancelled(err)) return;
                if (r) g_variant_unref(r);
                if (err) {
                    base::logf("[dbg] 门户按键失败：{}", err->message);
                    g_error_free(err);
                }
                static_cast<GnomeWayland*>(self)->nextKey();
            },
            this);
    }

    std::string name_;
    GCancellable* cancel_;
    GDBusConnection* bus_ = nullptr;
    guint watch_ = 0;
    bool helper_ = false;

    std::function<void()> onHotkey_, fire_;
    std::optional<Clock::time_point> lastHotkey_;
    guint hotkeySub_ = 0;

    guint idleSub_ = 0;
    guint32 idleWatch_ = 0;
    bool idleActive_ = false, idleFailed_ = false, typed_ = false;

    Portal portal_ = Portal::None;
    std::string session_;
    guint closedSub_ = 0;
    std::map<std::string, Request> requests_;
    unsigned tokens_ = 0;
    std::optional<Clock::time_point> pendingPaste_;
    guint pasteTimer_ = 0;
    std::deque<std::pair<int, bool>> keys_;
    bool keyInFlight_ = false;
};

}  // namespace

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

Placement GnomePlacement(const std::optional<FocusedWindowInfo>& focused, std::int64_t pid,
                         bool windowRelative, const ClientFrame& frame) {
    Placement at = GnomePlacement(focused, pid, windowRelative);
    if (at.kind != Placement::Kind::Window || frame.surface.width <= 0) return at;
    const double ratio = focused->buffer.width / frame.surface.width;
    const double whole = std::round(ratio);
    if (whole >= 2 && std::abs(ratio - whole) < 0.05) at.scale = whole;
    return at;
}

std::unique_ptr<SessionLayer> CreateGnomeSession(X11Connection* x11, std::string desktopName) {
    return std::make_unique<GnomeWayland>(x11, std::move(desktopName));
}

}  // namespace mivra::platform::linux_desktop
