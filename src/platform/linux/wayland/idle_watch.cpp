/*
 * Notices input on the seat by asking the compositor for a short idle timer and noting when that
 * timer says the user is active again. connect() binds the globals, starts a timer on the
 * interface it found and hands the filled State to the new object. From then on dispatch() runs
 * the listeners, which set `input` in that State, and consume() reads and clears it.
 */
#include "platform/linux/wayland/idle_watch.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "platform/linux/wayland/globals.hpp"

namespace mivra::platform::linux_desktop::wayland {
namespace {

// The quiet spell after which input counts. Short, so that the key after
// a bubble appears is seen, yet a timer that fires only when idle.
constexpr std::uint32_t kQuietMs = 200;

}  // namespace

// The listeners keep a raw pointer to this struct, so it must stay at one heap address for as long
// as the connection lives.
struct IdleWatch::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* notifier = nullptr;
    ext_idle_notification_v1* notification = nullptr;
    org_kde_kwin_idle* kdeIdle = nullptr;
    org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
    bool input = false;

    // Also cleans up after a connect() that failed halfway, hence the null checks. The display
    // goes last because the other objects live on its connection.
    ~State() {
        if (notification) ext_idle_notification_v1_destroy(notification);
        if (notifier) ext_idle_notifier_v1_destroy(notifier);
        if (kdeTimeout) org_kde_kwin_idle_timeout_release(kdeTimeout);
        // Frees the client's side only; no request is sent for this object.
        if (kdeIdle) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(kdeIdle));
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }
};

namespace {

using State = IdleWatch::State;

// Going idle is not input, but the slot must be filled: libwayland aborts on an event whose
// listener is null.
void idled(void*, ext_idle_notification_v1*) {}
// Comes only after a full quiet spell. Keys at 0, 150 and 300 ms leave no gap of 200 ms and report
// nothing; after idling at 500 ms, a key at 600 ms does.
void resumed(void* data, ext_idle_notification_v1*) { static_cast<State*>(data)->input = true; }
const ext_idle_notification_v1_listener kNotification{idled, resumed};

void kdeIdle(void*, org_kde_kwin_idle_timeout*) {}
void kdeResumed(void* data, org_kde_kwin_idle_timeout*) { static_cast<State*>(data)->input = true; }
const org_kde_kwin_idle_timeout_listener kKdeTimeout{kdeIdle, kdeResumed};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* s = static_cast<State*>(data);
    // With several seats, the first one announced is kept.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
        s->notifier = static_cast<ext_idle_notifier_v1*>(
            wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) {
        s->kdeIdle = static_cast<org_kde_kwin_idle*>(
            wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

}  // namespace

IdleWatch::IdleWatch(std::unique_ptr<State> s) : s_(std::move(s)) {}
IdleWatch::~IdleWatch() = default;

std::unique_ptr<IdleWatch> IdleWatch::connect(const char* display, std::string& error) {
    auto s = std::make_unique<State>();
    if (!connectWithGlobals(display, s->display, s->registry, kRegistry, s.get(), error))
        return nullptr;
    if (!s->seat || (!s->notifier && !s->kdeIdle)) {
        error = "the compositor offers neither ext-idle-notify-v1 nor org_kde_kwin_idle";
        return nullptr;
    }
    // One timer only, the ext one if both interfaces exist; mechanism() relies on this.
    if (s->notifier) {
        s->notification =
            ext_idle_notifier_v1_get_idle_notification(s->notifier, kQuietMs, s->seat);
        ext_idle_notification_v1_add_listener(s->notification, &kNotification, s.get());
    } else {
        // Seat and timeout come in the opposite order to the ext request.
        s->kdeTimeout = org_kde_kwin_idle_get_idle_timeout(s->kdeIdle, s->seat, kQuietMs);
        org_kde_kwin_idle_timeout_add_listener(s->kdeTimeout, &kKdeTimeout, s.get());
    }
    if (wl_display_roundtrip(s->display) < 0) {
        error = "the compositor refused an idle timer";
        return nullptr;
    }
    // Moving the pointer leaves State where it is, so the listeners' data stays valid.
    return std::unique_ptr<IdleWatch>(new IdleWatch(std::move(s)));
}

int IdleWatch::fd() const { return wl_display_get_fd(s_->display); }

// Never waits for the compositor: poll has a zero timeout. Reading may only be prepared once the
// queue is empty, so queued events are dispatched first, and each prepared read must end in either
// a read or a cancel.
bool IdleWatch::dispatch() {
    wl_display* d = s_->display;
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    wl_display_flush(d);
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        wl_display_read_events(d);
    } else {
        wl_display_cancel_read(d);
    }
    // Reading only queues the events; the listeners run here.
    wl_display_dispatch_pending(d);
    return wl_display_get_error(d) == 0;
}

// Several resumes between two calls count as one.
bool IdleWatch::consume() { return std::exchange(s_->input, false); }

std::string_view IdleWatch::mechanism() const {
    return s_->notification ? "ext-idle-notify-v1" : "org_kde_kwin_idle";
}

}  // namespace mivra::platform::linux_desktop::wayland
