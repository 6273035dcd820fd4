#include "platform/linux/gtk_shell.hpp"

#include "platform/linux/session.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/tray_icon.hpp"

#include <X11/Xlib.h>

namespace mivra::platform::linux_desktop {
namespace {

// A clipboard owner that never answers must not hold the main loop for
// GTK's own 30-second transfer limit.
constexpr auto kClipboardWait = std::chrono::milliseconds(1000);
// dispatchOneEvent is called until it reports nothing left; a source that is
// always ready must not turn that into an endless loop.
constexpr int kMaxDispatchPerPump = 256;
// How long start-up gives a running XEmbed tray to dock the status icon.
constexpr auto kTrayEmbedWait = std::chrono::milliseconds(1000);

const char* kConcealHint = "x-kde-passwordManagerHint";

gboolean stopWaiting(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

// Iterates the default main context until `done()` or the deadline.
template <typename Done>
void waitUntil(Done done, std::chrono::milliseconds limit) {
    bool expired = false;
    guint timer = g_timeout_add(guint(limit.count()), stopWaiting, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
}

// State of one asynchronous clipboard request. The callback may come after
// we stopped waiting, so both sides hold a reference.
struct ClipboardRequest {
    int refs = 2;
    bool done = false;
    bool hasText = false;
    bool concealed = false;
    std::optional<std::string> text;

    void release() {
        if (--refs == 0) delete this;
    }
};

void onTargets(GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
    auto* req = static_cast<ClipboardRequest*>(data);
    if (atoms) {
        req->hasText = gtk_targets_include_text(atoms, n);
        GdkAtom hint = gdk_atom_intern_static_string(kConcealHint);
        for (gint i = 0; i < n; ++i)
            if (atoms[i] == hint) req->concealed = true;
    }
    req->done = true;
    req->release();
}

void onHint(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    auto* req = static_cast<ClipboardRequest*>(user);
    gint length = 0;
    const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    req->concealed = bytes && std::string_view(reinterpret_cast<const char*>(bytes),
                                               size_t(std::max(length, 0))) == "secret";
    req->done = true;
    req->release();
}

void onText(GtkClipboard*, const gchar* text, gpointer data) {
    auto* req = static_cast<ClipboardRequest*>(data);
    if (text) req->text = std::string(text);
    req->done = true;
    req->release();
}

// Runs one request and waits for its answer; false on timeout.
template <typename Start>
bool request(ClipboardRequest*& out, Start start) {
    auto* req = new ClipboardRequest();
    start(req);
    waitUntil([req] { return req->done; }, kClipboardWait);
    out = req;
    return req->done;
}

// One form of the clipboard fetched for saving.
struct TargetRequest {
    int refs = 2;
    bool done = false;
    std::vector<std::string> names;
    std::optional<ClipboardTarget> target;

    void release() {
        if (--refs == 0) delete this;
    }
};

// Forms that are requests to the owner, not content.
bool isProtocolTarget(std::string_view name) {
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" ||
           name == "SAVE_TARGETS" || name == "DELETE" || name == "INSERT_SELECTION" ||
           name == "INSERT_PROPERTY";
}

void onTargetNames(GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
    auto* req = static_cast<TargetRequest*>(data);
    for (gint i = 0; atoms && i < n; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        if (name && !isProtocolTarget(name)) req->names.emplace_back(name);
        g_free(name);
    }
    req->done = true;
    req->release();
}

void onTargetData(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    auto* req = static_cast<TargetRequest*>(user);
    gint length = 0;
    const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    if (bytes && length >= 0) {
        gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
        gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
        req->target = ClipboardTarget{
            name ? name : "", gtk_selection_data_get_format(data),
            std::string(reinterpret_cast<const char*>(bytes), size_t(length)), type ? type : ""};
        g_free(name);
        g_free(type);
    }
    req->done = true;
    req->release();
}

GdkPixbuf* pixbufFrom(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < size_t(image.width) * size_t(image.height) * 4)
        return nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
    if (!pb) return nullptr;
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* dst = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixels.data() + size_t(y) * size_t(image.width) * 4,
                    size_t(image.width) * 4, dst + size_t(y) * size_t(stride));
    return pb;
}

bool indicatorHostRuns() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// An XEmbed tray manager owns the screen's system-tray selection.
bool trayManagerRuns() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

struct MenuAction {
    ActionSink* sink;
    int tag;
};

void onMenuItem(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    action->sink->controlActivated(action->tag);
}

void freeMenuAction(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void popupStatusMenu(GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
}
void onStatusActivate(GtkStatusIcon* icon, gpointer menu) {
    popupStatusMenu(icon, 0, gtk_get_current_event_time(), menu);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The agent's one name on the user's session bus and the one object behind
// it, with its one method.
constexpr const char* kInstanceName = "io.mivra.Grammar";
constexpr const char* kInstancePath = "/io/mivra/Grammar";
constexpr const char* kInstanceInterface = "io.mivra.Grammar";
constexpr const char* kInstanceXml =
    "<node><interface name='io.mivra.Grammar'><method name='OpenSettings'/></interface></node>";
// A session bus that does not answer must not hold start-up, nor a key
// binding that runs --settings. The agent answers from its main loop, which
// a busy start-up may keep a moment longer.
constexpr auto kBusConnectWait = std::chrono::milliseconds(3000);
constexpr int kBusCallMs = 5000;
// org.freedesktop.DBus.RequestName: the flag and the replies that mean ours.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// How long a start waits for the bus to drop the name of an agent that just
// ended (or of this process's image before it started itself again).
constexpr auto kHandOverWait = std::chrono::milliseconds(3000);

struct BusConnect {
    int refs = 2;
    bool done = false;
    GDBusConnection* bus = nullptr;

    void release() {
        if (--refs > 0) return;
        if (bus) g_object_unref(bus);
        delete this;
    }
};

void onBusConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<BusConnect*>(data);
    c->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
    c->done = true;
    c->release();
}

// A connection of our own to the user's session bus, or null. Not GLib's
// shared one: that one ends the process when the bus goes away, and one
// stuck in its handshake would hold every later user of it too.
GDBusConnection* connectSessionBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    // The handshake runs on a thread; its answer comes on a context of our
    // own, so nothing else of the program runs while start-up waits for it.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    auto* c = new BusConnect();
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, onBusConnected, c);
    g_free(address);
    bool expired = false;
    GSource* timer = g_timeout_source_new(guint(kBusConnectWait.count()));
    g_source_set_callback(timer, stopWaiting, &expired, nullptr);
    g_source_attach(timer, ctx);
    while (!c->done && !expired) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    GDBusConnection* bus = c->done ? std::exchange(c->bus, nullptr) : nullptr;
    c->release();
    return bus;
}

// A call to the bus itself that answers one unsigned number; nullopt when
// it fails.
std::optional<guint32> callBus(GDBusConnection* bus, const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, nullptr);
    if (!reply) return std::nullopt;
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    return value;
}

void closeBus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

// The claimed name: the connection that holds it and the object that takes
// the requests. Closing the connection gives the name back.
struct GtkShell::Instance {
    Instance(ActionSink& sink, int tag, GDBusConnection* bus) : sink(sink), tag(tag), bus(bus) {}
    ~Instance() {
        if (object) g_dbus_connection_unregister_object(bus, object);
        closeBus(bus);
    }

    ActionSink& sink;
    int tag;
    GDBusConnection* bus;
    guint object = 0;
    std::weak_ptr<Instance> self;

    // A request on its way through the caller's check.
    struct Call {
        std::weak_ptr<Instance> instance;
        GDBusMethodInvocation* invocation;
    };

    // GDBus answers methods the interface does not have; OpenSettings is the
    // only one that arrives here.
    static void onMethod(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                         const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer data) {
        auto* instance = static_cast<Instance*>(data);
        // A session bus admits its own user only, as a rule; one set up to
        // let others in must still not open our window for them.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser",
                               g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, onCaller,
                               new Call{instance->self, invocation});
    }

    static void onCaller(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        guint32 uid = G_MAXUINT32;
        if (reply) {
            g_variant_get(reply, "(u)", &uid);
            g_variant_unref(reply);
        }
        auto instance = call->instance.lock();
        if (!instance || uid != getuid()) {
            g_dbus_method_invocation_return_dbus_error(
                call->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                "only the agent's own user may open its settings");
            return;
        }
        base::print("[dbg] 另一个进程请求打开设置窗口\n");
        instance->sink.controlActivated(instance->tag);
        g_dbus_method_invocation_return_value(call->invocation, nullptr);
    }
};

// The tray item: an indicator when a StatusNotifier host runs, else an
// XEmbed status icon. Lives for the process. Where neither kind of host runs
// at start-up, it keeps watching: a host started later (a panel restarted,
// an extension switched on) still gets the item and its menu.
struct GtkShell::StatusItem {
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;  // owned by the shell
    GdkPixbuf* pixbuf = nullptr;
    std::map<int, GtkWidget*> items;  // by tag; owned by the menu
    std::string tooltip;
    guint watch = 0;
    bool announced = false;  // a late host was reported once

    ~StatusItem() {
        if (watch) g_bus_unwatch_name(watch);
        if (icon)
            g_signal_handlers_disconnect_matched(icon, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                 this);
        if (pixbuf) g_object_unref(pixbuf);
    }

    bool shown() const {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return indicator || (icon && gtk_status_icon_is_embedded(icon));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Indicators take icons from files: ours live in a private directory,
    // one file per picture, as hosts keep an icon once they loaded its name.
    static std::string iconDir() {
        return std::string(g_get_user_runtime_dir()) + "/mivra-grammar";
    }
    std::string saveIcon() const {
        const std::string dir = iconDir();
        g_mkdir_with_parents(dir.c_str(), 0700);
        const std::string_view bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                                     gdk_pixbuf_get_byte_length(pixbuf));
        const std::string name = "mivra-grammar-status-" +
                                 std::to_string(std::hash<std::string_view>{}(bytes) % 1000000);
        const std::string path = dir + "/" + name + ".png";
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) return "";
        return name;
    }

    bool makeIndicator() {
        if (indicator) return true;
        const std::string name = saveIcon();
        if (name.empty()) return false;
        indicator = app_indicator_new_with_path("mivra-grammar", name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                iconDir().c_str());
        app_indicator_set_title(indicator, tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    void makeIcon() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
        gtk_status_icon_set_title(icon, tooltip.c_str());
        g_signal_connect(icon, "popup-menu", G_CALLBACK(popupStatusMenu), menu);
        g_signal_connect(icon, "activate", G_CALLBACK(onStatusActivate), menu);
        g_signal_connect(icon, "notify::embedded", G_CALLBACK(onEmbedded), this);
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void announceLateHost() {
        if (announced) return;
        announced = true;
        base::print("状态栏已就绪，可从状态栏图标打开菜单。\n");
    }

    static void onEmbedded(GObject*, GParamSpec*, gpointer self) {
        auto* item = static_cast<StatusItem*>(self);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (item->icon && gtk_status_icon_is_embedded(item->icon)) item->announceLateHost();
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* item = static_cast<StatusItem*>(self);
        if (item->indicator || !item->makeIndicator()) return;
        // One item in the tray, not two.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (item->icon) gtk_status_icon_set_visible(item->icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        item->announceLateHost();
    }
};

GtkShell::GtkShell(ActionSink& sink, X11Connection* x11, SessionLayer* session)
    : sink_(sink),
      x11_(x11),
      ownSession_(session ? nullptr : std::make_unique<X11Session>(x11)),
      session_(session ? session : ownSession_.get()) {}

// What this program offers on the clipboard: a text in all text forms, or
// saved forms as they were. GTK owns it while it is on the clipboard and
// drops it when anyone (this program included) takes the clipboard over.
struct ClipboardOffer {
    ClipboardOffer** slot = nullptr;  // the shell's pointer to its current offer
    std::optional<std::string> text;
    std::vector<ClipboardTarget> targets;
    std::int64_t fetches = 0;
};

namespace {

void offerData(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    auto* offer = static_cast<ClipboardOffer*>(user);
    ++offer->fetches;
    if (offer->text) {
        gtk_selection_data_set_text(data, offer->text->c_str(), gint(offer->text->size()));
    } else if (info < offer->targets.size()) {
        const ClipboardTarget& t = offer->targets[info];
        const std::string& type = t.type.empty() ? t.name : t.type;
        gtk_selection_data_set(data, gdk_atom_intern(type.c_str(), FALSE), t.format,
                               reinterpret_cast<const guchar*>(t.data.data()), gint(t.data.size()));
    }
}

void offerGone(GtkClipboard*, gpointer user) {
    auto* offer = static_cast<ClipboardOffer*>(user);
    if (offer->slot && *offer->slot == offer) *offer->slot = nullptr;
    delete offer;
}

}  // namespace

GtkShell::~GtkShell() {
    if (offer_) offer_->slot = nullptr;
}

bool GtkShell::initApplication() {
    if (gtkReady_) return true;
    // The agent must never read its own windows through accessibility.
    setenv("NO_AT_BRIDGE", "1", 1);
    g_set_prgname("mivra-grammar");
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gtkReady_ = true;
    X11Connection::claimErrors();
    if (x11_) {
        x11_->watchClipboard();
        x11_->trackActiveWindow([](XWindow w) {
            GdkDisplay* display = gdk_display_get_default();
            return display && GDK_IS_X11_DISPLAY(display) &&
                   gdk_x11_window_lookup_for_display(display, w) != nullptr;
        });
    }
    session_->start();
    return true;
}

void GtkShell::pump(double seconds) {
    dispatchedSincePump_ = 0;
    GMainContext* context = g_main_context_default();
    if (seconds <= 0 || !g_main_context_acquire(context)) {
        if (g_main_context_iteration(nullptr, FALSE) || seconds <= 0) return;
        bool expired = false;
        guint timer = g_timeout_add(guint(std::ceil(seconds * 1000.0)), stopWaiting, &expired);
        g_main_context_iteration(nullptr, TRUE);
        if (!expired) g_source_remove(timer);
        return;
    }
    // One poll for the whole wait, with our limit on it: the loop wakes for
    // every keystroke's reports, and a first look without waiting (or a
    // timer source per wait) would cost a second round of system calls each
    // time.
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint timeout = 0;
    std::vector<GPollFD> fds(16);
    gint n = 0;
    for (;;) {
        n = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()));
        if (n <= gint(fds.size())) break;
        fds.resize(std::size_t(n));
    }
    const auto limit = gint(std::min(std::ceil(seconds * 1000.0), 3600e3));
    if (timeout < 0 || timeout > limit) timeout = limit;
    g_main_context_get_poll_func(context)(fds.data(), guint(n), timeout);
    if (g_main_context_check(context, priority, fds.data(), n)) g_main_context_dispatch(context);
    g_main_context_release(context);
}

void GtkShell::wake() { g_main_context_wakeup(nullptr); }

bool GtkShell::dispatchOneEvent() {
    if (dispatchedSincePump_ >= kMaxDispatchPerPump) return false;
    if (!g_main_context_pending(nullptr)) return false;
    ++dispatchedSincePump_;
    return g_main_context_iteration(nullptr, FALSE);
}

bool GtkShell::registerHotkey() {
    return session_->registerHotkey([this] { sink_.hotkeyPressed(); });
}

bool GtkShell::hotkeyEverywhere() const { return session_->hotkeyEverywhere(); }

bool GtkShell::startInputMonitor() {
    inputMonitored_ = session_->startInputMonitor();
    return inputMonitored_;
}

bool GtkShell::consumeInputActivity() { return session_->consumeInputActivity(); }

bool GtkShell::seesEveryPress() const { return inputMonitored_ && !session_->wayland(); }

bool GtkShell::createStatusItem(const StatusItemSpec& spec) {
    if (!gtkReady_) return false;
    if (status_) return status_->shown();
    // Trays here draw the picture as given, on dark and light panels alike.
    GdkPixbuf* pixbuf = pixbufFrom(outlinedTrayIcon(spec.icon));
    if (!pixbuf) return false;

    GtkWidget* menu = gtk_menu_new();
    std::map<int, GtkWidget*> items;
    for (const MenuItem& item : spec.menu) {
        GtkWidget* w = item.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(item.title.c_str());
        if (!item.separator)
            g_signal_connect_data(w, "activate", G_CALLBACK(onMenuItem),
                                  new MenuAction{&sink_, item.tag}, freeMenuAction,
                                  GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        if (!item.separator) items[item.tag] = w;
    }
    gtk_widget_show_all(menu);
    for (const MenuItem& item : spec.menu)
        if (!item.separator && !item.visible) gtk_widget_hide(items[item.tag]);
    g_object_ref_sink(menu);

    auto status = std::make_unique<StatusItem>();
    status->menu = menu;
    status->items = std::move(items);
    status->pixbuf = pixbuf;
    status->tooltip = spec.tooltip;
    if (indicatorHostRuns()) status->makeIndicator();
    if (!status->indicator) {
        status->makeIcon();
        // An XEmbed tray docks the icon within moments; without a tray
        // manager nothing will, and start-up need not wait to know it.
        if (trayManagerRuns()) waitUntil([&] { return status->shown(); }, kTrayEmbedWait);
    }
    const bool shown = status->shown();
    // Told of a host that starts later; the initial call for the name as it
    // is now is harmless (an indicator already made stays the only one).
    status->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                     G_BUS_NAME_WATCHER_FLAGS_NONE, StatusItem::onWatcherAppeared,
                                     nullptr, status.get(), nullptr);
    statusMenu_ = menu;
    status_ = std::move(status);
    return shown;
}

bool GtkShell::updateStatusMenuItem(int tag, std::string_view title, bool visible) {
    if (!status_) return false;
    auto it = status_->items.find(tag);
    if (it == status_->items.end()) return false;
    // An indicator's exported menu follows the widget's label and visibility.
    const std::string text(title.substr(0, title.find('\0')));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    gtk_widget_set_visible(it->second, visible);
    return true;
}

bool GtkShell::setStatusIcon(const RgbaImage& image) {
    if (!status_) return false;
    GdkPixbuf* pixbuf = pixbufFrom(outlinedTrayIcon(image));
    if (!pixbuf) return false;
    if (status_->pixbuf) g_object_unref(status_->pixbuf);
    status_->pixbuf = pixbuf;
    if (status_->indicator) {
        const std::string name = status_->saveIcon();
        if (!name.empty()) app_indicator_set_icon_full(status_->indicator, name.c_str(), "");
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_->icon) gtk_status_icon_set_from_pixbuf(status_->icon, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
}

void GtkShell::deactivate() {
    if (x11_) x11_->activatePreviousWindow();
}

std::int64_t GtkShell::clipboardChangeCount() {
    if (!gtkReady_ || !x11_) return -1;
    return x11_->clipboardChanges() + session_->clipboardChanges();
}

ClipboardText GtkShell::readClipboard() {
    ClipboardText out;
    if (!gtkReady_) return out;
    if (auto elsewhere = session_->readClipboard()) return std::move(*elsewhere);
    // Our own text is answered here: a fetch through GTK would count as the
    // pasting application taking it.
    if (offer_ && offer_->text) {
        out.text = offer_->text;
        return out;
    }
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    ClipboardRequest* req = nullptr;
    bool answered = request(
        req, [cb](ClipboardRequest* r) { gtk_clipboard_request_targets(cb, onTargets, r); });
    bool hasText = answered && req->hasText;
    bool marked = answered && req->concealed;
    req->release();
    if (!hasText) return out;
    if (marked) {
        answered = request(req, [cb](ClipboardRequest* r) {
            gtk_clipboard_request_contents(cb, gdk_atom_intern_static_string(kConcealHint), onHint,
                                           r);
        });
        // An owner that does not answer whether the item is a secret may be
        // a password manager under load: the item is treated as one.
        out.concealed = !answered || req->concealed;
        req->release();
        // A concealed secret is never fetched.
        if (out.concealed) return out;
    }
    answered =
        request(req, [cb](ClipboardRequest* r) { gtk_clipboard_request_text(cb, onText, r); });
    if (answered) out.text = std::move(req->text);
    req->release();
    return out;
}

bool GtkShell::writeClipboard(std::string_view text) {
    if (!gtkReady_) return false;
    auto next = std::make_unique<ClipboardOffer>();
    next->text = std::string(text.substr(0, text.find('\0')));
    const std::string written = *next->text;
    if (!offer(std::move(next))) return false;
    session_->clipboardWritten(written);
    return true;
}

bool GtkShell::clearClipboard() {
    if (!gtkReady_) return false;
    // Owning the selection with no targets leaves other applications
    // nothing to paste, whoever held it before.
    return offer(std::make_unique<ClipboardOffer>());
}

bool GtkShell::offer(std::unique_ptr<ClipboardOffer> next) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (next->text) {
        gtk_target_list_add_text_targets(list, 0);
    } else {
        for (guint i = 0; i < next->targets.size(); ++i)
            gtk_target_list_add(list, gdk_atom_intern(next->targets[i].name.c_str(), FALSE), 0, i);
    }
    gint n = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    static GtkTargetEntry none = {const_cast<gchar*>("MIVRA_EMPTY"), 0, 0};
    next->slot = &offer_;
    ClipboardOffer* raw = next.get();
    // Replacing our own offer drops the old one first (offerGone).
    bool ok =
        gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                    entries ? entries : &none, guint(n), offerData, offerGone, raw);
    if (entries) gtk_target_table_free(entries, n);
    if (!ok) return false;
    next.release();
    offer_ = raw;
    return true;
}

std::optional<std::vector<ClipboardTarget>> GtkShell::saveClipboard() {
    if (!gtkReady_) return std::nullopt;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // One budget for the whole save: an owner that answers slowly costs the
    // main loop one bounded pause, not one per form.
    const auto deadline = std::chrono::steady_clock::now() + kClipboardWait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero()));
    };
    auto* names = new TargetRequest();
    gtk_clipboard_request_targets(cb, onTargetNames, names);
    waitUntil([names] { return names->done; }, left());
    bool answered = names->done;
    std::vector<std::string> wanted = names->names;
    names->release();
    if (!answered) return std::nullopt;
    std::vector<ClipboardTarget> out;
    for (const std::string& name : wanted) {
        if (left().count() <= 0) return std::nullopt;
        auto* req = new TargetRequest();
        gtk_clipboard_request_contents(cb, gdk_atom_intern(name.c_str(), FALSE), onTargetData, req);
        waitUntil([req] { return req->done; }, left());
        if (!req->done) {
            req->release();
            return std::nullopt;
        }
        if (req->target) out.push_back(std::move(*req->target));
        req->release();
    }
    return out;
}

bool GtkShell::restoreClipboard(const std::vector<ClipboardTarget>& targets) {
    if (!gtkReady_) return false;
    auto next = std::make_unique<ClipboardOffer>();
    next->targets = targets;
    return offer(std::move(next));
}

std::int64_t GtkShell::clipboardFetches() {
    return offer_ ? offer_->fetches + session_->pasteFetches() : -1;
}

void GtkShell::postPasteKeystroke() { session_->postPaste(); }

bool GtkShell::holdKeys() { return session_->holdKeys(); }

void GtkShell::releaseKeys() { session_->releaseKeys(); }

bool GtkShell::openURL(std::string_view url) {
    std::string s(url.substr(0, url.find('\0')));
    if (s.empty() || !g_uri_is_valid(s.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(s.c_str(), nullptr, &err);
    g_clear_error(&err);
    return ok;
}

bool GtkShell::confirmDialog(std::string_view title, std::string_view text,
                             std::string_view firstButton, std::string_view secondButton) {
    if (!gtkReady_) return false;
    auto cut = [](std::string_view s) { return std::string(s.substr(0, s.find('\0'))); };
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", cut(title).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", cut(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), cut(title).c_str());
    constexpr int kFirst = 1, kSecond = 2;
    GtkWidget* first = gtk_dialog_add_button(GTK_DIALOG(dialog), cut(firstButton).c_str(), kFirst);
    gtk_button_set_use_underline(GTK_BUTTON(first), FALSE);
    GtkWidget* second =
        gtk_dialog_add_button(GTK_DIALOG(dialog), cut(secondButton).c_str(), kSecond);
    gtk_button_set_use_underline(GTK_BUTTON(second), FALSE);
    // Return takes the second button: agreeing needs a deliberate click.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kSecond);
    gtk_widget_grab_focus(second);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == kFirst;
}

InstanceClaim GtkShell::claimInstance(int openSettingsTag) {
    if (instance_) return InstanceClaim::Unique;
    GDBusConnection* bus = connectSessionBus();
    if (!bus) return InstanceClaim::Unavailable;
    auto instance = std::make_shared<Instance>(sink_, openSettingsTag, bus);
    instance->self = instance;
    // The object before the name: whoever sees the name can call it at once.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInstanceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Instance::onMethod, nullptr, nullptr, {nullptr}};
    instance->object = g_dbus_connection_register_object(bus, kInstancePath, node->interfaces[0],
                                                         &vtable, instance.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (!instance->object) return InstanceClaim::Unavailable;
    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    for (;;) {
        // Not queued: a second agent waiting for the name would take over
        // the moment the first one ends, a start the user did not ask for.
        auto code = callBus(bus, "RequestName", g_variant_new("(su)", kInstanceName, kDoNotQueue));
        if (!code) return InstanceClaim::Unavailable;
        if (*code == kPrimaryOwner || *code == kAlreadyOwner) break;
        // An owner that is gone, or is this very process before it started
        // itself again in place (a new accessibility bus), held the name on
        // a connection the bus has not seen close yet.
        auto owner =
            callBus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", kInstanceName));
        const bool leaving = owner && (pid_t(*owner) == getpid() ||
                                       (::kill(pid_t(*owner), 0) != 0 && errno == ESRCH));
        if (!leaving || std::chrono::steady_clock::now() > deadline)
            return InstanceClaim::AlreadyRunning;
        g_usleep(50 * 1000);
    }
    instance_ = std::move(instance);
    return InstanceClaim::Unique;
}

InstanceAnswer GtkShell::askRunningInstanceToOpenSettings() {
    GDBusConnection* bus = connectSessionBus();
    if (!bus) return InstanceAnswer::Unavailable;
    // Never started on demand: the agent is started by the user, not by a
    // settings key.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kInstanceName, kInstancePath, kInstanceInterface, "OpenSettings", nullptr,
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallMs, nullptr, nullptr);
    const bool answered = reply != nullptr;
    if (reply) g_variant_unref(reply);
    closeBus(bus);
    return answered ? InstanceAnswer::Answered : InstanceAnswer::NoAnswer;
}

}  // namespace mivra::platform::linux_desktop
