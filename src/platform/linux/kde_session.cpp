/*
 * Runs the agent's session on KDE Plasma Wayland by joining several D-Bus and Wayland helpers to
 * the X11 session it derives from. A script loaded into KWin calls back over the session bus; each
 * report is folded into one KWinState, from which placement, screens, pointer and the paste route
 * are answered, with a fallback when the script is not loaded. start() comes first, since it opens
 * the bus that the script, the portal and the global shortcut need. Callbacks arrive on the GLib
 * main context holding a raw object pointer, so the destructor removes sources and subscriptions
 * before it releases the bus.
 */
#include "platform/linux/kde_session.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "platform/linux/remote_desktop_portal.hpp"
#include "platform/linux/wayland/idle_watch.hpp"
#include "platform/linux/wayland_clipboard.hpp"

namespace mivra::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kKWinName = "org.kde.KWin";
// The same name is used to load and to unload, which is how a script left behind by an earlier run
// can be found and removed.
constexpr const char* kScriptPlugin = "mivra-grammar";
constexpr const char* kReportPath = "/io/mivra/Grammar/KWin";
constexpr const char* kReportInterface = "io.mivra.Grammar.KWin";
// GIO checks incoming calls against this description before the handler runs, so the handler can
// unpack its one string argument without testing the type.
constexpr const char* kReportXml =
    "<node><interface name='io.mivra.Grammar.KWin'>"
    "<method name='Update'><arg type='s' name='state' direction='in'/></method>"
    "</interface></node>";

constexpr const char* kAccelName = "org.kde.kglobalaccel";
constexpr const char* kAccelPath = "/kglobalaccel";
constexpr const char* kAccelInterface = "org.kde.KGlobalAccel";
// KGlobalAccel's name for an action: component, action, and how System
// Settings shows each.
constexpr const char* kComponent = "mivra-grammar";
// The globalShortcutPressed handler compares the pressed action with this name, so registration
// and handler must keep using the same constant.
constexpr const char* kAction = "open-settings";
// Qt's key codes: Ctrl+Shift+comma, the settings key everywhere else, and
// the same keys as KWin names them when Shift makes the comma a "<" (it
// drops the Shift the symbol consumed).
constexpr gint32 kSettingsKey = 0x04000000 | 0x02000000 | 0x2c;
// The two codes come to 0x0600002c and 0x0400003c. registerGlobalShortcut asks for both and
// accepts either in the answer as our own key.
constexpr gint32 kSettingsKeyAsLess = 0x04000000 | 0x3c;
// setShortcut's flags: the action is there now; the key is its default.
constexpr guint32 kSetPresent = 2, kIsDefault = 1;
// An XWayland window sees the key both through our X grab and KGlobalAccel.
constexpr auto kHotkeyRepeat = std::chrono::milliseconds(300);
// These calls block the calling thread, so a service that hangs can hold up the program this long
// for each call made to it.
constexpr int kCallTimeoutMs = 2000;

// Turns a JSON array such as [10, 20, 300, 200] into a Rect, taking the numbers in that order.
// Anything but exactly four numbers gives nullopt, and so does the null that stands in for a
// missing key. Sizes are not checked here: zero or negative ones pass, and the screens code tests
// for them itself.
std::optional<Rect> boxOf(const json& v) {
    if (!v.is_array() || v.size() != 4) return std::nullopt;
    for (const json& n : v)
        if (!n.is_number()) return std::nullopt;
    return Rect{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

// Returns a reply the caller must unref, or null with the reason in `why` if one was passed. When
// replyType is given, GIO turns a reply of another type into an error, so callers can unpack it
// directly. A service that is not running is not started for the call; the call fails instead.
GVariant* callSync(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                   const char* method, GVariant* args, const char* replyType, std::string* why) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, name, path, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (err) {
        if (why) *why = err->message;
        g_error_free(err);
    }
    return r;
}

// GLib sources and D-Bus handlers keep `this` as a plain pointer, so the object has to stay at one
// address from start() until its destructor has removed them.
class KdeWayland : public X11Session {
  public:
    // Nothing is contacted yet; the bus, the script and the idle watch wait for start(). An empty
    // desktop name shows as "KDE Plasma Wayland (?)".
    KdeWayland(X11Connection* x11, std::string desktop)
        : X11Session(x11),
          name_("KDE Plasma Wayland (" + (desktop.empty() ? "?" : desktop) + ")"),
          clipboard_(x11) {}

    ~KdeWayland() override {
        // The portal keeps the bus pointer without a reference of its own and unsubscribes through
        // it, so it has to go before the bus is released below.
        portal_.reset();
        // Both callbacks set their id to 0 when they end by themselves, so a nonzero id here still
        // names a live source. Left running, it would call into a destroyed object.
        if (idleSource_) g_source_remove(idleSource_);
        if (accessCheck_) g_source_remove(accessCheck_);
        if (!bus_) return;
        // Asked even when scriptLoaded_ is false: loadScript can fail after KWin has loaded the
        // script but before it runs, and that copy has to go too.
        unloadScript();
        // The flag as we found it: programs that read it while it was on
        // keep serving, and no program started later is told a screen
        // reader runs that does not.
        if (screenReaderFlagSet_) {
            if (GVariant* r = callSync(
                    bus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", "org.a11y.Status", "ScreenReaderEnabled",
                                  g_variant_new_boolean(FALSE)),
                    nullptr, nullptr))
                g_variant_unref(r);
        }
        if (hotkeyRegistered_) {
            // Left active, the key would do nothing while KGlobalAccel
            // still keeps it from every other program.
            if (GVariant* r = callSync(bus_, kAccelName, kAccelPath, kAccelInterface, "setInactive",
                                       g_variant_new("(^as)", actionId().data()), nullptr, nullptr))
                g_variant_unref(r);
        }
        if (accelSub_) g_dbus_connection_signal_unsubscribe(bus_, accelSub_);
        if (reportObject_) g_dbus_connection_unregister_object(bus_, reportObject_);
        // The path is empty unless loadScript got as far as choosing it. The error_code overload
        // keeps a file that cannot be removed from throwing out of the destructor.
        if (!scriptFile_.empty()) {
            std::error_code ec;
            std::filesystem::remove(scriptFile_, ec);
        }
        g_object_unref(bus_);
    }

    std::string_view name() const override { return name_; }
    bool wayland() const override { return true; }

    // Each helper is optional: one that cannot be set up is logged, and the session goes on with
    // what is left. Without a session bus there is no portal, script or global shortcut, but the
    // clipboard and idle watch are still tried.
    void start() override {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        base::logf("{} 会话：辅助功能照常读写文本；X11 程序（XWayland）的窗口照旧处理", name_);
        if (bus_) {
            // The paste is on the Wayland clipboard before the key leaves:
            // no wait for a bridge.
            portal_ = std::make_unique<RemoteDesktopPortal>(
                bus_, RemoteDesktopPortal::Texts{"KDE 只在第一次询问是否允许远程控制",
                                                 "xdg-desktop-portal-kde",
                                                 std::chrono::milliseconds(50)});
            std::string why;
            if (loadScript(why)) {
                base::logf("KWin 脚本已加载：气泡位置、屏幕和鼠标位置由 KWin 提供");
            } else {
                base::logf("KWin 脚本未能加载：{}", why);
                base::print("提示：未能在 KWin 中加载本程序的脚本（" + why +
                            "），Wayland 程序中的气泡将显示在屏幕右下角而不是文字旁边。\n");
            }
        }
        if (bus_) ensureQtAccessibility();
        std::string why;
        // KWin gives XWayland clients' clipboard to Wayland clients only while
        // an X11 window is active: the agent's own goes on the Wayland one.
        if (clipboard_.connect(why)) {
            base::logf("剪贴板：写入和读取 Wayland 剪贴板（zwlr_data_control_manager_v1）");
        } else {
            base::logf(
                "Wayland 剪贴板不可用（{}）：粘贴只能用 X 剪贴板，Wayland 程序可能粘贴到旧内容",
                why);
        }
        idle_ = wayland::IdleWatch::connect(nullptr, why);
        if (idle_) {
            base::logf("输入检测：KWin 的空闲协议（{}）和辅助功能的输入事件", idle_->mechanism());
        } else {
            base::logf("输入检测：只有辅助功能的输入事件（{}）", why);
        }
        base::logf(
            "应用修改：经远程桌面门户（org.freedesktop.portal.RemoteDesktop）发送 Ctrl+V 粘贴，"
            "首次粘贴时才启动；门户不可用或被拒绝时改用辅助功能直接写入文字");
        base::print(
            "提示（KDE Plasma）：点「应用」时，修改经远程桌面门户以 Ctrl+V 粘贴到原处"
            "（KDE 可能在第一次询问是否允许远程控制）；"
            "门户不可用或未允许时，改用辅助功能直接写入。\n");
    }

    // Once the script is unloaded, state_ may still hold its last window; passing nullopt keeps
    // that old position from being used.
    Placement placementFor(std::int64_t pid, bool windowRelative) override {
        return GnomePlacement(scriptLoaded_ ? state_.window : std::nullopt, pid, windowRelative);
    }

    // Always gives a point: the one KWin reported, or else the origin of the fallback anchor.
    std::optional<Point> pointer() override {
        if (scriptLoaded_ && state_.pointer) return state_.pointer;
        // The X pointer is stale over Wayland windows: the corner is honest.
        const Rect a = fallbackAnchor();
        return Point{a.x, a.y};
    }

    // An empty list means that no usable screen has been reported yet, so the X server's view
    // serves until one is.
    std::vector<Monitor> monitors() override {
        if (scriptLoaded_ && !state_.monitors.empty()) return state_.monitors;
        return X11Session::monitors();
    }

    // Both key routes end in fire_, which lets one press through per kHotkeyRepeat. If the X grab
    // fires at 0 ms and KGlobalAccel at 20 ms, the second is dropped; a press at 350 ms passes.
    // lastHotkey_ moves only on an accepted press, so dropped ones do not lengthen the wait. True
    // means that at least one route works.
    bool registerHotkey(std::function<void()> onPress) override {
        onHotkey_ = std::move(onPress);
        fire_ = [this] {
            const auto now = Clock::now();
            if (lastHotkey_ && now - *lastHotkey_ < kHotkeyRepeat) return;
            lastHotkey_ = now;
            if (onHotkey_) onHotkey_();
        };
        // fire_ must be set before this line, as the X11 side is handed a copy of it. The
        // KGlobalAccel handler reads the member itself.
        const bool grabbed = X11Session::registerHotkey(fire_);
        std::string why;
        hotkeyRegistered_ = bus_ && registerGlobalShortcut(why);
        if (hotkeyRegistered_) {
            base::logf("快捷键 Ctrl+Shift+, 已注册为 KDE 全局快捷键（KGlobalAccel）");
        } else {
            base::logf("KDE 全局快捷键不可用：{}", why);
            base::print(
                "提示：未能注册 KDE 全局快捷键，Ctrl+Shift+, 只在 X11 窗口中有效。"
                "请在「系统设置 → 快捷键 → 自定义快捷键」中为命令 mivra-grammar --settings "
                "绑定按键。\n");
        }
        return grabbed || hotkeyRegistered_;
    }

    bool startInputMonitor() override {
        X11Session::startInputMonitor();
        // The idleSource_ test keeps a second call from watching the same descriptor twice. The
        // result is true even without an idle watch, because typing noted through noteTypingSeen
        // still counts as input.
        if (idle_ && !idleSource_) {
            // Hang-up and error are watched along with input, so that the callback also runs when
            // the compositor's end closes and can drop the watch.
            idleSource_ = g_unix_fd_add(
                idle_->fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                [](gint, GIOCondition, gpointer self) -> gboolean {
                    auto* s = static_cast<KdeWayland*>(self);
                    if (s->idle_->dispatch()) return G_SOURCE_CONTINUE;
                    // KWin went away: typing events still serve.
                    s->idleSource_ = 0;
                    // From here on consumeInputActivity finds idle_ null and relies on the X11 and
                    // typing signals. The id was zeroed first because returning G_SOURCE_REMOVE
                    // destroys the source, and the destructor must not remove it again.
                    s->idle_.reset();
                    return G_SOURCE_REMOVE;
                },
                this);
        }
        return true;
    }

    // All three sources are asked on every call. X11 and the idle watch are read into locals
    // first, and the typed_ exchange is the first operand, so the short-circuit of || cannot skip
    // one and leave its activity to be reported again next time.
    bool consumeInputActivity() override {
        const bool x = X11Session::consumeInputActivity();
        const bool seat = idle_ && idle_->consume();
        return std::exchange(typed_, false) || seat || x;
    }
    void noteTypingSeen() override { typed_ = true; }

    void clipboardWritten(std::string_view text) override { clipboard_.written(text); }
    std::int64_t pasteFetches() override { return clipboard_.pasteFetches(); }
    std::int64_t clipboardChanges() override { return clipboard_.changes(); }
    std::optional<ClipboardText> readClipboard() override { return clipboard_.read(); }

    // The clipboard is told of the paste before either key route is taken. A window known to be
    // XWayland gets XTest keys; a Wayland window, or no known window, goes to the portal. False
    // means that no key will be sent, because there is no portal or it has refused.
    bool postPaste() override {
        clipboard_.offerPaste();
        // An XWayland window takes XTest keys as on X11.
        if (scriptLoaded_ && state_.window && state_.window->found && !state_.window->wayland)
            return X11Session::postPaste();
        return portal_ && portal_->paste();
    }

  private:
    // The closing nullptr is required: the "^as" format reads strings up to it. The entries point
    // at constants, so the vector may be a temporary.
    std::vector<const char*> actionId() const {
        return {kComponent, kAction, "mivra-grammar", "打开设置", nullptr};
    }

    // Exports the object the script reports to, writes the script with our
    // bus name in it and has KWin load and run it.
    bool loadScript(std::string& why) {
        // D-Bus stamps calls with the sender's unique name, such as ":1.7", never with a
        // well-known name like org.kde.KWin. The unique name is therefore looked up now, for the
        // Update handler to compare with.
        if (GVariant* owner = callSync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetNameOwner",
                                       g_variant_new("(s)", kKWinName), "(s)", &why)) {
            const char* name = nullptr;
            // "&s" borrows the text from `owner`, so it is copied into kwinOwner_ before the reply
            // is released.
            g_variant_get(owner, "(&s)", &name);
            kwinOwner_ = name;
            g_variant_unref(owner);
        } else {
            why = "KWin 不在会话总线上：" + why;
            return false;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kReportXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer self) {
                auto* s = static_cast<KdeWayland*>(self);
                // Only KWin may say where windows are.
                if (s->kwinOwner_ != (sender ? sender : "") ||
                    std::string_view(method) != "Update") {
                    g_dbus_method_invocation_return_dbus_error(
                        call, "org.freedesktop.DBus.Error.AccessDenied", "not KWin");
                    return;
                }
                const char* text = nullptr;
                g_variant_get(params, "(&s)", &text);
                // Remembers the program in front before the report is applied, 0 for none. Going
                // from pid 1200 to 1300 schedules the accessibility check; a report that only
                // moves the pointer leaves the pid alone and schedules nothing.
                const std::int64_t before =
                    s->state_.window && s->state_.window->found ? s->state_.window->pid : 0;
                if (!ApplyKWinReport(text, s->state_))
                    base::logf("[dbg] KWin 脚本的报告无法解析：{}", text);
                else if (s->state_.window && s->state_.window->found &&
                         s->state_.window->pid != before)
                    s->checkAccessibleLater();
                // A report that could not be parsed is answered as well: the invocation has to be
                // completed, or the caller would wait for its timeout.
                g_dbus_method_invocation_return_value(call, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        GError* err = nullptr;
        // Registered before the script is loaded, since the script may report as soon as it runs.
        // Calls that arrive during the blocking calls below wait until the main loop runs again.
        reportObject_ = g_dbus_connection_register_object(bus_, kReportPath, node->interfaces[0],
                                                          &vtable, this, nullptr, &err);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be released whether or not registering worked.
        g_dbus_node_info_unref(node);
        if (!reportObject_) {
            why = err ? err->message : "register_object";
            g_clear_error(&err);
            return false;
        }

        std::string source = kKWinScript;
        const std::string placeholder = "AGENT_BUS_NAME";
        // Every occurrence: a call to a malformed bus name aborts KWin
        // (libdbus asserts), taking the whole session down.
        const std::string self = g_dbus_connection_get_unique_name(bus_);
        std::size_t replaced = 0;
        // The search resumes after the inserted name. With a match at offset 10 and the name
        // ":1.42", five characters long, it goes on from 15 and never rescans what it wrote.
        for (auto at = source.find(placeholder); at != std::string::npos;
             at = source.find(placeholder, at + self.size())) {
            source.replace(at, placeholder.size(), self);
            ++replaced;
        }
        // Without a replacement the script could not reach us, so it is not loaded at all. The
        // comma form here and below sets `why` and then returns false.
        if (!replaced) return why = "脚本缺少总线名占位符", false;
        // KWin reads the file when the script runs, after loadScript returns.
        scriptFile_ = std::filesystem::path(g_get_user_runtime_dir()) /
                      ("mivra-grammar-kwin-" + std::to_string(getpid()) + ".js");
        {
            // The enclosing block ends the stream's life, so the text is flushed and the file
            // closed before KWin is given the path.
            std::ofstream out(scriptFile_, std::ios::trunc);
            out << source;
            if (!out) return why = "无法写入 " + scriptFile_.string(), false;
        }
        // One left loaded by an agent that did not exit cleanly would call a
        // bus name nobody owns any more.
        unloadScript();
        GVariant* r =
            callSync(bus_, kKWinName, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                     g_variant_new("(ss)", scriptFile_.c_str(), kScriptPlugin), "(i)", &why);
        if (!r) return false;
        gint id = -1;
        g_variant_get(r, "(i)", &id);
        g_variant_unref(r);
        // KWin answers with a script number, and a negative one means that it did not load the
        // script. A valid number is also the object's path: 3 is run through "/3".
        if (id < 0) return why = "loadScript 返回 " + std::to_string(id), false;
        r = callSync(bus_, kKWinName, ("/" + std::to_string(id)).c_str(), "org.kde.kwin.Script",
                     "run", nullptr, nullptr, &why);
        if (!r) return false;
        g_variant_unref(r);
        // Set only after run has succeeded, because the placement, pointer, screen and paste
        // methods take this flag as leave to use state_.
        scriptLoaded_ = true;
        return true;
    }

    // Serves both to clear a leftover before loading and to clean up at exit. The answer is
    // ignored, as having nothing to unload is the usual case at start.
    void unloadScript() {
        if (GVariant* r =
                callSync(bus_, kKWinName, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                         g_variant_new("(s)", kScriptPlugin), "(b)", nullptr))
            g_variant_unref(r);
        scriptLoaded_ = false;
    }

    // Qt 5 programs join the accessibility bus only when its
    // ScreenReaderEnabled flag is on as they start (IsEnabled, which GTK
    // reads, is not enough), and never notice it turned on later. Plasma
    // turns it on with its screen reader setting; without it no Qt program's
    // text can be read.
    void ensureQtAccessibility() {
        // Get must return a variant, so its reply type is checked; Set returns nothing of
        // interest, so null leaves its reply unchecked.
        const auto flag = [&](const char* method, GVariant* args) {
            return callSync(bus_, "org.a11y.Bus", "/org/a11y/bus",
                            "org.freedesktop.DBus.Properties", method, args,
                            std::string_view(method) == "Get" ? "(v)" : nullptr, nullptr);
        };
        GVariant* r = flag("Get", g_variant_new("(ss)", "org.a11y.Status", "ScreenReaderEnabled"));
        if (!r) return;  // no accessibility bus: the backend says so
        GVariant* v = nullptr;
        // Unpacking "(v)" gives a new reference to the inner value, released separately from the
        // reply. The outer type says nothing about what is inside, hence the boolean test before
        // reading it.
        g_variant_get(r, "(v)", &v);
        const bool on =
            v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        g_variant_unref(r);
        // Leaving screenReaderFlagSet_ false here matters: the flag belongs to the user or another
        // program, and the destructor must not switch it off.
        if (on) return;
        if ((r = flag("Set", g_variant_new("(ssv)", "org.a11y.Status", "ScreenReaderEnabled",
                                           g_variant_new_boolean(TRUE)))))
            g_variant_unref(r);
        screenReaderFlagSet_ = true;
        base::logf("已开启辅助功能总线的 ScreenReaderEnabled：此后启动的 Qt 程序会提供文字");
        base::print(
            "提示（KDE Plasma）：Qt/KDE 程序只在启动时辅助功能已开启才提供文字。已为本次登录开启；"
            "在此之前打开的 Qt 程序（如 KWrite、Kate）需要重新启动。要每次登录都开启，请在"
            "「系统设置 → 辅助功能 → 屏幕阅读器」中勾选「启用屏幕阅读器」。\n");
    }

    // A window whose program is not on the accessibility bus cannot be
    // served: most likely a Qt program started before accessibility was on.
    // Said once per program, after it has had a moment to register.
    void checkAccessibleLater() {
        // A newer change of window restarts the wait. If program A comes to the front at 0 ms and
        // B at 600 ms, there is one check, at about 1600 ms, and it looks at B.
        if (accessCheck_) g_source_remove(accessCheck_);
        accessCheck_ = g_timeout_add(
            1000,
            [](gpointer self) -> gboolean {
                auto* s = static_cast<KdeWayland*>(self);
                // The source ends with this call, so its id is forgotten; otherwise the next
                // change of window would try to remove a source that no longer exists.
                s->accessCheck_ = 0;
                s->checkAccessible();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Looks for the active window's pid among the applications on the accessibility bus and prints
    // a hint if none has it. The window is read afresh here, since reports may have changed it
    // during the delay.
    void checkAccessible() {
        if (!state_.window || !state_.window->found) return;
        const std::int64_t pid = state_.window->pid;
        // Leaves out windows without a usable pid, our own windows, and programs already hinted
        // at, which keeps the hint to one per process.
        if (pid <= 0 || pid == getpid() || hinted_.count(pid)) return;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return;
        bool found = false;
        const int n = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < n && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            // An application can leave the bus between the count and this fetch, so a missing
            // child is passed over rather than ending the search.
            if (!app) continue;
            found = std::int64_t(atspi_accessible_get_process_id(app, nullptr)) == pid;
            g_object_unref(app);
        }
        g_object_unref(desktop);
        if (found) return;
        std::string program;
        // Reads up to the first white space, so a process called "Web Content" shows as "Web". If
        // the process has already gone, the string stays empty and no hint is given.
        std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> program;
        if (program.empty() || program == "kwin_wayland" || program == "plasmashell") return;
        // Recorded only once a hint is certain, so a program skipped above is looked at again the
        // next time it comes to the front.
        hinted_.insert(pid);
        base::logf("活动窗口的程序 {}（进程 {}）不在辅助功能总线上", program, pid);
        base::printf(
            "提示：{} 不提供辅助功能信息，读不到它的文字。Qt/KDE "
            "程序只在启动时检查辅助功能是否开启，"
            "请重新启动 {}。\n",
            program, program);
    }

    // Registers the action, sets its keys, asks for the component's object path and subscribes to
    // its signal, in that order, as each step needs the one before. Any failure returns false with
    // the service's message in `why`.
    bool registerGlobalShortcut(std::string& why) {
        auto ids = actionId();
        GVariant* r = callSync(bus_, kAccelName, kAccelPath, kAccelInterface, "doRegister",
                               g_variant_new("(^as)", ids.data()), nullptr, &why);
        if (!r) return false;
        g_variant_unref(r);
        // The default first, then the active key: a key the user chose in
        // System Settings wins over ours and comes back in the answer.
        std::vector<gint32> given;
        // The passes send flags 3 and then 2. `given` is cleared in each, so what remains
        // afterwards is the answer about the active key, not the default.
        for (guint32 flags : {kSetPresent | kIsDefault, kSetPresent}) {
            // g_variant_new consumes the builder's contents, so each pass needs a fresh one.
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
            g_variant_builder_add(&keys, "i", kSettingsKey);
            g_variant_builder_add(&keys, "i", kSettingsKeyAsLess);
            r = callSync(bus_, kAccelName, kAccelPath, kAccelInterface, "setShortcut",
                         g_variant_new("(^asaiu)", ids.data(), &keys, flags), "(ai)", &why);
            if (!r) return false;
            GVariantIter* it = nullptr;
            g_variant_get(r, "(ai)", &it);
            gint32 k = 0;
            given.clear();
            // A zero code means no key, so an answer of just [0] leaves `given` empty and counts
            // as a failure below.
            while (g_variant_iter_next(it, "i", &k))
                if (k) given.push_back(k);
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
        if (given.empty()) return why = "KGlobalAccel 没有分配按键（可能已被其他程序占用）", false;
        // A key chosen by the user is still a success: presses are matched by action name, not by
        // key code, so only a log line differs.
        if (std::find(given.begin(), given.end(), kSettingsKey) == given.end() &&
            std::find(given.begin(), given.end(), kSettingsKeyAsLess) == given.end())
            base::logf("[dbg] KDE 全局快捷键使用用户设定的按键（Qt 键码 {:#x}）", given.front());
        r = callSync(bus_, kAccelName, kAccelPath, kAccelInterface, "getComponent",
                     g_variant_new("(s)", kComponent), "(o)", &why);
        if (!r) return false;
        const char* path = nullptr;
        // `path` points into the reply, which is why `r` is released only after the subscription
        // has been made with it.
        g_variant_get(r, "(&o)", &path);
        accelSub_ = g_dbus_connection_signal_subscribe(
            bus_, kAccelName, "org.kde.kglobalaccel.Component", "globalShortcutPressed", path,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer self) {
                const char* component = nullptr;
                const char* action = nullptr;
                gint64 when = 0;
                g_variant_get(params, "(&s&sx)", &component, &action, &when);
                auto* s = static_cast<KdeWayland*>(self);
                // The subscription is already limited to our component's object path, so the
                // action name is enough to tell the press apart.
                if (std::string_view(action) == kAction && s->fire_) s->fire_();
            },
            this, nullptr);
        g_variant_unref(r);
        return true;
    }

    std::string name_;
    // Our reference to the session bus; null before start() and when there is no session bus, so
    // users of it check first.
    GDBusConnection* bus_ = nullptr;
    std::string kwinOwner_;
    guint reportObject_ = 0;
    std::filesystem::path scriptFile_;
    bool scriptLoaded_ = false;
    // Changed only by the Update handler, through ApplyKWinReport. Read it together with
    // scriptLoaded_, as unloading does not clear it.
    KWinState state_;
    bool screenReaderFlagSet_ = false;
    guint accessCheck_ = 0;
    std::set<std::int64_t> hinted_;

    // onHotkey_ is the caller's function; fire_ wraps it with the repeat limit and is the one to
    // hand to key sources.
    std::function<void()> onHotkey_, fire_;
    std::optional<Clock::time_point> lastHotkey_;
    // Tells the destructor whether the key has to be given back with setInactive.
    bool hotkeyRegistered_ = false;
    guint accelSub_ = 0;

    std::unique_ptr<wayland::IdleWatch> idle_;
    guint idleSource_ = 0;
    bool typed_ = false;

    WaylandClipboard clipboard_;
    std::unique_ptr<RemoteDesktopPortal> portal_;
};

}  // namespace

// Changes are made to a copy that replaces `state` only at the end, so a report with a good window
// and a bad pointer changes nothing. A report of {"pointer":[5,7]} moves the pointer and keeps the
// window and screens.
bool ApplyKWinReport(std::string_view text, KWinState& state) {
    // With exceptions switched off, text that is not JSON parses to a discarded value, which the
    // object test then rejects.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    KWinState next = state;
    if (auto w = j.find("window"); w != j.end()) {
        // An explicit null says that no window is active and overwrites the old one; a missing
        // key, by contrast, leaves the last window in place.
        if (w->is_null()) {
            next.window = FocusedWindowInfo{};
        } else {
            const auto buffer = boxOf(w->value("buffer", json()));
            const auto pid = w->find("pid");
            if (!w->is_object() || !buffer || pid == w->end() || !pid->is_number_integer())
                return false;
            // The report says x11 while the struct holds the opposite. A window with "x11": true
            // is stored as not Wayland and gets its paste through XTest; without the key it counts
            // as Wayland.
            next.window =
                FocusedWindowInfo{true, pid->get<std::int64_t>(), !w->value("x11", false), *buffer};
        }
    }
    // A screen report replaces the whole list. An entry with a bad or empty frame is dropped
    // without rejecting the rest; if none survives, monitors() falls back to the X11 list.
    if (auto s = j.find("screens"); s != j.end()) {
        if (!s->is_array()) return false;
        next.monitors.clear();
        for (const json& m : *s) {
            const auto frame = m.is_object() ? boxOf(m.value("frame", json())) : std::nullopt;
            if (!frame || frame->width <= 0 || frame->height <= 0) continue;
            // A missing or empty work area is replaced by the full frame, so the stored screen
            // never has a work area without size.
            const auto work = boxOf(m.value("work", json()));
            // KWin 5's scripts see no output scale.
            next.monitors.push_back(
                {*frame, work && work->width > 0 && work->height > 0 ? *work : *frame, 1});
        }
    }
    if (auto p = j.find("pointer"); p != j.end()) {
        if (!p->is_array() || p->size() != 2 || !(*p)[0].is_number() || !(*p)[1].is_number())
            return false;
        next.pointer = Point{(*p)[0].get<double>(), (*p)[1].get<double>()};
    }
    state = std::move(next);
    return true;
}

std::unique_ptr<SessionLayer> CreateKdeSession(X11Connection* x11, std::string desktopName) {
    return std::make_unique<KdeWayland>(x11, std::move(desktopName));
}

}  // namespace mivra::platform::linux_desktop
