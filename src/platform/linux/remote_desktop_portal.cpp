/*
 * Sends Ctrl+V to the focused window through the desktop portal's remote desktop interface. The
 * first paste() opens a session in three chained requests, each started from the previous one's
 * Response; a grant makes the state Ready, a refusal or failure makes it Refused. Later pastes go
 * through a short timer into a key queue that is emptied one reply at a time. The work is
 * asynchronous on the GLib main context, so paste() returns before any key is sent.
 */
#include "platform/linux/remote_desktop_portal.hpp"

#include <gio/gio.h>

#include "base/log.hpp"

namespace mivra::platform::linux_desktop {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// The first paste waits for the portal's consent dialog. The application
// is given about two seconds to show a paste before the text is written by
// accessibility instead; a keystroke later than this would land on top of
// that write, or paste the user's own clipboard once it is given back.
constexpr auto kPendingPasteLimit = std::chrono::milliseconds(1500);
// After the consent dialog closes, the keyboard focus goes back to the
// window it came from.
constexpr auto kDialogCloseDelay = std::chrono::milliseconds(400);

// One bit of the portal's device mask, used both to ask for a keyboard and to check in Start's
// results that one was granted.
constexpr std::uint32_t kKeyboardDevice = 1;
// These are keysyms, which NotifyKeyboardKeysym takes, not hardware key codes that would depend on
// the keyboard layout.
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

// A reply that arrives after the portal object is gone: nothing of it may be
// touched.
bool cancelled(GError* err) {
    // On true the error has been freed and the callback must return at once. On false the caller
    // still owns `err`, which may be null.
    if (!err || !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    g_error_free(err);
    return true;
}

}  // namespace

// Takes no reference on the bus, so the owner must keep it alive longer than this object. The user
// is not asked anything until the first paste.
RemoteDesktopPortal::RemoteDesktopPortal(GDBusConnection* bus, Texts texts)
    : bus_(bus), cancel_(g_cancellable_new()), texts_(std::move(texts)) {}

RemoteDesktopPortal::~RemoteDesktopPortal() {
    // Calls still under way then finish with a cancelled error, which their callbacks check before
    // touching the object. Signal handlers and the timer have no such check, so they are removed
    // one by one below.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (pasteTimer_) g_source_remove(pasteTimer_);
    if (!bus_) return;
    for (auto& [path, r] : requests_) g_dbus_connection_signal_unsubscribe(bus_, r.sub);
    if (closedSub_) g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
}

// True means that a keystroke is planned, not that it arrived: the user may still refuse, or the
// grant may come too late. False tells the caller at once that this route is closed.
bool RemoteDesktopPortal::paste() {
    switch (state_) {
        case State::Ready:
            sendCtrlVAfter(texts_.clipboardDelay);
            return true;
        case State::Refused:
            return false;
        case State::Starting:
            // Only the time of the latest request is kept, so several pastes during the dialog
            // lead to one keystroke, and its age counts from the last of them.
            pendingPaste_ = Clock::now();
            return true;
        case State::None:
            pendingPaste_ = Clock::now();
            return start();
    }
    return false;
}

// Calls `method` with a fresh request token and runs `done` with the
// request's Response (0 = granted, 1 = cancelled, 2 = failed).
void RemoteDesktopPortal::request(const char* method, GVariant* args, const std::string& token,
                                  std::function<void(unsigned, GVariant*)> done) {
    // The portal builds the same path from our bus name and token. For ":1.42" and "mivra1" it
    // ends in /request/1_42/mivra1; a mismatch would leave us listening on an object that never
    // answers.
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
            auto* s = static_cast<RemoteDesktopPortal*>(self);
            auto it = s->requests_.find(objectPath);
            if (it == s->requests_.end()) return;
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(params, "(u@a{sv})", &response, &results);
            // The function is moved out and the entry erased before it runs, because it usually
            // starts the next request, which adds to requests_.
            auto done = std::move(it->second.done);
            g_dbus_connection_signal_unsubscribe(s->bus_, it->second.sub);
            s->requests_.erase(it);
            if (done) done(response, results);
            g_variant_unref(results);
        },
        this, nullptr);
    // The reply only confirms that the request was accepted; the outcome comes by the Response
    // signal. The 30-second limit therefore covers this reply, not the time the user takes over
    // the dialog.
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
            static_cast<RemoteDesktopPortal*>(self)->failed(err->message);
            g_error_free(err);
        },
        this);
}

// Counting up keeps each request path distinct. A first session uses mivra1 and mivra2 for its
// creation, mivra3 for the devices and mivra4 for Start.
std::string RemoteDesktopPortal::nextToken() { return "mivra" + std::to_string(++tokens_); }

bool RemoteDesktopPortal::start() {
    if (!bus_) return false;
    // Set before the first request goes out, so another paste() meanwhile only renews
    // pendingPaste_ and does not open a second session.
    state_ = State::Starting;
    base::logf("正在启动远程桌面门户会话以发送粘贴键：{}", texts_.asking);
    const std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(nextToken().c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &opts), token,
            [this](unsigned response, GVariant* results) {
                const char* handle = nullptr;
                if (response != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                    refused(response);
                    return;
                }
                // The handle is borrowed from `results`, which is released after this function, so
                // it is copied. The later calls and the Closed subscription all need it.
                session_ = handle;
                watchSessionClosed();
                selectDevices();
            });
    return true;
}

void RemoteDesktopPortal::selectDevices() {
    const std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    request("SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &opts), token,
            [this](unsigned response, GVariant*) {
                if (response != 0) return refused(response);
                startSession();
            });
}

void RemoteDesktopPortal::startSession() {
    const std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &opts), token,
            [this](unsigned response, GVariant* results) {
                guint32 devices = 0;
                g_variant_lookup(results, "devices", "u", &devices);
                // A grant can still leave out the keyboard. A mask of 3 passes the test; a mask of
                // 2 counts as a refusal even though the response is 0.
                if (response != 0 || !(devices & kKeyboardDevice)) {
                    refused(response);
                    return;
                }
                state_ = State::Ready;
                base::logf("远程桌面门户已允许：粘贴键经门户发送");
                // The time already waited plus the dialog delay must stay under the limit. A paste
                // asked for 900 ms ago gives 1300 and is sent; one from 1200 ms ago gives 1600 and
                // is dropped.
                if (pendingPaste_ &&
                    Clock::now() + kDialogCloseDelay - *pendingPaste_ < kPendingPasteLimit)
                    sendCtrlVAfter(kDialogCloseDelay);
                else if (pendingPaste_)
                    base::logf("[dbg] 门户允许得太晚，这次粘贴已改用辅助功能写回");
                pendingPaste_.reset();
            });
}

void RemoteDesktopPortal::watchSessionClosed() {
    // Each session has its own object path, so the subscription to the previous one is replaced.
    if (closedSub_) g_dbus_connection_signal_unsubscribe(bus_, closedSub_);
    closedSub_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) {
            auto* s = static_cast<RemoteDesktopPortal*>(self);
            // Stopped from the sharing indicator: ask again on the next
            // paste. A refusal closes it too, and stays a refusal.
            s->session_.clear();
            if (s->state_ == State::Refused) return;
            base::logf("远程桌面门户会话已结束，下次粘贴时会再次询问");
            s->state_ = State::None;
        },
        this, nullptr);
}

// Once the state is Refused, paste() returns false straight away and the user is not asked again
// on each paste.
void RemoteDesktopPortal::refused(unsigned response) {
    state_ = State::Refused;
    pendingPaste_.reset();
    base::logf("远程桌面门户未允许（回应 {}）", response);
    base::print(
        "提示：未允许远程控制键盘，Wayland 程序中无法用粘贴写回，只能通过辅助功能写回"
        "（部分程序会因此多一步撤销或丢失格式）。重新启动本程序后会再次询问。\n");
}

void RemoteDesktopPortal::failed(const char* why) {
    // Keeps the message to one when a refusal or an earlier failure has already been reported.
    if (state_ == State::Refused) return;
    state_ = State::Refused;
    pendingPaste_.reset();
    base::logf("远程桌面门户不可用：{}", why);
    base::printf(
        "提示：没有可用的远程桌面门户（{}），Wayland 程序中无法用粘贴写回，只能通过辅助功能"
        "写回。\n",
        texts_.package);
}

void RemoteDesktopPortal::sendCtrlVAfter(std::chrono::milliseconds delay) {
    // One keystroke however many pastes asked within the delay: each
    // would paste the same clipboard.
    if (pasteTimer_) g_source_remove(pasteTimer_);
    pasteTimer_ = g_timeout_add(
        guint(delay.count()),
        [](gpointer self) -> gboolean {
            auto* s = static_cast<RemoteDesktopPortal*>(self);
            s->pasteTimer_ = 0;
            // The session may have been closed while the timer ran, so the state is tested again
            // before keys are queued.
            if (s->state_ == State::Ready) s->sendCtrlV();
            return G_SOURCE_REMOVE;
        },
        this);
}

void RemoteDesktopPortal::sendCtrlV() {
    // The portal handles calls on worker threads: sent together, the
    // release of Ctrl could overtake the V. Each key waits for the
    // previous one's reply.
    keys_.push_back({kControlL, true});
    keys_.push_back({kLowerV, true});
    keys_.push_back({kLowerV, false});
    keys_.push_back({kControlL, false});
    // If an earlier sequence is still being sent, the four events just wait in the queue, and the
    // reply to the key in flight carries on to them.
    if (!keyInFlight_) nextKey();
}

void RemoteDesktopPortal::nextKey() {
    // Also ends the chain when the session has closed in mid-sequence: the Closed handler empties
    // session_, and the remaining keys are dropped rather than sent to a session that is gone.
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
            // A failed key is logged and the queue goes on, so that an error on the V still lets
            // the release of Ctrl be sent.
            if (err) {
                base::logf("[dbg] 门户按键失败：{}", err->message);
                g_error_free(err);
            }
            static_cast<RemoteDesktopPortal*>(self)->nextKey();
        },
        this);
}

}  // namespace mivra::platform::linux_desktop
