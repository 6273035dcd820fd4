/*
 * Reads and replaces the compositor's clipboard over a Wayland connection of its own. Listeners
 * record what the compositor announces in one shared State, and they run only while pump or a
 * roundtrip dispatches events. An offer is introduced first, then its MIME types, and then a
 * selection event makes it the current one. Another program's data is read through a pipe; our own
 * is kept in memory and written out when a reader asks for it. While `source` is set the clipboard
 * counts as ours, and reads are answered from `forms` without the compositor.
 */
#include "platform/linux/wayland/data_control.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/linux/wayland/globals.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace mivra::platform::linux_desktop::wayland {
namespace {

// What a text paste is asked for by GTK, Qt, Firefox and XWayland's bridge.
constexpr const char* kTextForms[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "STRING", "TEXT"};
// A clipboard larger than this is not kept whole (a copied image can be).
constexpr std::size_t kFormLimit = 16u << 20;

}  // namespace

// Listeners hold a raw pointer to this object, so it must stay at one address for as long as the
// connection lives.
struct DataControl::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_v1* device = nullptr;
    // Offers introduced and the MIME types each announced.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // Null for an empty clipboard; otherwise also a key in `offers`, through which the destructor
    // frees it.
    zwlr_data_control_offer_v1* selection = nullptr;
    // Our own offer, while it is the clipboard.
    zwlr_data_control_source_v1* source = nullptr;
    // Kept after another program takes the clipboard over, so it is meaningful only while `source`
    // is set.
    std::vector<ClipboardForm> forms;
    std::int64_t fetches = 0;
    std::int64_t changes = 0;
    bool clearing = false;  // our own emptying of the clipboard is on its way
    bool finished = false;

    // The protocol objects go before the connection they belong to. The null checks let a State
    // that connect gave up on halfway be released the same way.
    ~State() {
        for (auto& [offer, _] : offers) zwlr_data_control_offer_v1_destroy(offer);
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (device) zwlr_data_control_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    bool ok() const { return !finished && wl_display_get_error(display) == 0; }

    // Reads and handles events, waiting at most `timeoutMs` for them.
    bool pump(int timeoutMs) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        // Preparing a read succeeds only once the queue is empty, hence the loop above. Our queued
        // requests must leave before the wait, or the compositor would have nothing to answer.
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN)) {
            wl_display_read_events(display);
        } else {
            // A prepared read has to be either carried out or cancelled before the next one.
            wl_display_cancel_read(display);
        }
        // Reading only queues the events; the listeners run here.
        wl_display_dispatch_pending(display);
        return ok();
    }
};

namespace {

using State = DataControl::State;

void offerMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto* s = static_cast<State*>(data);
    s->offers[offer].emplace_back(mime);
}
const zwlr_data_control_offer_v1_listener kOffer{offerMime};

void deviceOffer(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<State*>(data);
    // Creates the entry even if no MIME type follows, so that the destructor still finds the
    // offer.
    s->offers[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOffer, s);
}
// Makes `offer` current and frees the one it replaces. A null `offer` means that the clipboard is
// now empty.
void deviceSelection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    auto* s = static_cast<State*>(data);
    if (s->selection && s->selection != offer) {
        zwlr_data_control_offer_v1_destroy(s->selection);
        s->offers.erase(s->selection);
    }
    // Our own offer comes back as a selection too: only others' count.
    if (!offer && s->clearing) {
        // This is the echo of our own emptying, so it does not count as another program's change.
        s->clearing = false;
    } else if (offer != s->selection && !s->source) {
        ++s->changes;
    }
    s->selection = offer;
}
void deviceFinished(void* data, zwlr_data_control_v1*) {
    static_cast<State*>(data)->finished = true;
}
const zwlr_data_control_v1_listener kDevice{deviceOffer, deviceSelection, deviceFinished};

// Runs during dispatch when some program pastes from us. A request for a source we have since
// replaced, or for a type we do not hold, gets no bytes, only the close.
void sourceSend(void* data, zwlr_data_control_source_v1* source, const char* mime, int fd) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) {
        auto form = std::find_if(s->forms.begin(), s->forms.end(),
                                 [&](const ClipboardForm& f) { return f.first == mime; });
        if (form != s->forms.end()) {
            // Small enough to write at once; a reader that went away only
            // costs us the rest of it.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const std::string& bytes = form->second;
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            // Counted even when the reader left early, but not for a type we do not hold.
            ++s->fetches;
        }
    }
    // Needed on each path: the reader takes the end of file as the end of the data.
    close(fd);
}
// Another selection has replaced ours. With `source` cleared, reads go to the compositor's offer
// again and selection events count as changes.
void sourceCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* s = static_cast<State*>(data);
    if (source == s->source) s->source = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener kSource{sourceSend, sourceCancelled};

// Binds the first seat and the manager, both at version 1, which sends a device only the three
// events that kDevice handles.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* s = static_cast<State*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        s->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

}  // namespace

DataControl::DataControl(std::unique_ptr<State> s) : s_(std::move(s)) {}
DataControl::~DataControl() = default;

std::unique_ptr<DataControl> DataControl::connect(const char* display, std::string& error) {
    auto s = std::make_unique<State>();
    if (!connectWithGlobals(display, s->display, s->registry, kRegistry, s.get(), error))
        return nullptr;
    // The registry roundtrip is over, so a global still missing here was not announced.
    if (!s->manager || !s->seat) {
        error = "the compositor offers no zwlr_data_control_manager_v1";
        return nullptr;
    }
    s->device = zwlr_data_control_manager_v1_get_data_control(s->manager, s->seat);
    zwlr_data_control_v1_add_listener(s->device, &kDevice, s.get());
    // The current selection arrives at once.
    if (wl_display_roundtrip(s->display) < 0) {
        error = "the compositor refused data control";
        return nullptr;
    }
    // Moving the pointer leaves the State where it is, so the listeners' data pointers stay valid.
    return std::unique_ptr<DataControl>(new DataControl(std::move(s)));
}

int DataControl::fd() const { return wl_display_get_fd(s_->display); }

// Takes what has already arrived and does not wait for more.
bool DataControl::dispatch() { return s_->pump(0); }

bool DataControl::hasSelection() const { return s_->selection != nullptr; }

bool DataControl::ownsSelection() const { return s_->source != nullptr; }

std::int64_t DataControl::changes() const { return s_->changes; }

std::vector<std::string> DataControl::forms() const {
    if (!s_->selection) return {};
    auto it = s_->offers.find(s_->selection);
    return it == s_->offers.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> DataControl::read(const std::string& mime,
                                             std::chrono::milliseconds wait) {
    // Asking ourselves through a pipe could hang: sourceSend would block on a full pipe that this
    // same thread is meant to drain.
    if (s_->source) {
        for (const ClipboardForm& f : s_->forms)
            if (f.first == mime) return f.second;
        return std::nullopt;
    }
    const auto offered = forms();
    if (std::find(offered.begin(), offered.end(), mime) == offered.end()) return std::nullopt;
    int fds[2];
    // Non-blocking, so that a slow writer cannot hold the read below past the deadline.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    zwlr_data_control_offer_v1_receive(s_->selection, mime.c_str(), fds[1]);
    wl_display_flush(s_->display);
    // While our copy of the write end stayed open, the end of file would not come.
    close(fds[1]);
    std::string bytes;
    bool whole = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A form of exactly 16777216 bytes still gets its last pass and finds the end; one byte more
    // ends the loop with `whole` false, and the form is dropped.
    while (std::chrono::steady_clock::now() < deadline && bytes.size() <= kFormLimit) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fd(), POLLIN, 0}};
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count());
        // The deadline may pass after the loop's check, and a negative timeout would make poll
        // wait forever, hence the floor of 0. A timeout or an interrupted poll goes back to the
        // check.
        if (poll(p, 2, std::max(left, 0)) <= 0) continue;
        // The compositor may need an answer (a ping, our own data) first.
        if (p[1].revents & POLLIN) s_->pump(0);
        // A hang-up without data counts too: the read then returns 0, which marks the form as
        // whole.
        if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, std::size_t(n));
        } else if (n == 0) {
            whole = true;
            break;
        } else if (errno != EAGAIN) {
            break;
        }
    }
    close(fds[0]);
    // Partial data from a timeout, an error or an oversized form is discarded.
    if (!whole) return std::nullopt;
    return bytes;
}

std::vector<ClipboardForm> DataControl::save(std::chrono::milliseconds wait) {
    // Our own forms are returned at once, without a wait or a size limit.
    if (s_->source) return s_->forms;
    std::vector<ClipboardForm> out;
    // One slow form must not hold the caller for each form in turn.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // forms() returns a copy, so the loop survives a selection change that read handles on the
    // way.
    for (const std::string& mime : forms()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With `wait` 500 ms and 200 ms spent on the first form, the second gets at most 300.
        if (left.count() <= 0) break;
        if (auto bytes = read(mime, left)) out.emplace_back(mime, std::move(*bytes));
    }
    return out;
}

bool DataControl::offerText(std::string text) {
    std::vector<ClipboardForm> forms;
    for (const char* mime : kTextForms) forms.emplace_back(mime, text);
    return offer(std::move(forms));
}

// Replaces the clipboard and restarts the fetch count. True means the roundtrip succeeded, not
// that anyone has read the data.
bool DataControl::offer(std::vector<ClipboardForm> forms) {
    if (!s_->ok()) return false;
    if (s_->source) {
        zwlr_data_control_source_v1_destroy(s_->source);
        s_->source = nullptr;
    }
    s_->fetches = 0;
    if (forms.empty()) {
        // Raised only when there is a selection to lose; left standing, it would swallow another
        // program's later emptying.
        s_->clearing = s_->selection != nullptr;
        zwlr_data_control_v1_set_selection(s_->device, nullptr);
        s_->forms.clear();
        return wl_display_roundtrip(s_->display) >= 0;
    }
    // Forms and source are in place before the roundtrip, which may already dispatch a request for
    // the data.
    s_->forms = std::move(forms);
    s_->source = zwlr_data_control_manager_v1_create_data_source(s_->manager);
    zwlr_data_control_source_v1_add_listener(s_->source, &kSource, s_.get());
    for (const ClipboardForm& f : s_->forms)
        zwlr_data_control_source_v1_offer(s_->source, f.first.c_str());
    // The types have to be announced before this; the protocol forbids adding them to a source
    // already set.
    zwlr_data_control_v1_set_selection(s_->device, s_->source);
    return wl_display_roundtrip(s_->display) >= 0;
}

std::int64_t DataControl::fetches() const { return s_->fetches; }

}  // namespace mivra::platform::linux_desktop::wayland
