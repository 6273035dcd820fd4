#include "platform/linux/wayland_clipboard.hpp"

#include <glib-unix.h>

#include <algorithm>

#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {

WaylandClipboard::~WaylandClipboard() {
    stopWatch();
    if (restoreTimer_) g_source_remove(restoreTimer_);
    if (copyIdle_) g_source_remove(copyIdle_);
}

void WaylandClipboard::stopWatch() {
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
}

bool WaylandClipboard::connect(std::string& why) {
    stopWatch();
    client_ = wayland::DataControl::connect(nullptr, why);
    if (!client_) return false;
    // Should the compositor go away, the next paste connects again.
    watch_ = g_unix_fd_add(
        client_->fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer self) -> gboolean {
            auto* s = static_cast<WaylandClipboard*>(self);
            if (s->client_->dispatch()) return G_SOURCE_CONTINUE;
            s->watch_ = 0;
            s->client_.reset();
            return G_SOURCE_REMOVE;
        },
        this);
    if (connected_) connected_();
    return true;
}

void WaylandClipboard::written(std::string_view text) {
    written_ = std::string(text);
    // A paste follows at once (offerPaste) and gives the user's clipboard
    // back later; a copy from the bubble does not, and stays.
    if (!copyIdle_) {
        copyIdle_ = g_idle_add(
            [](gpointer self) -> gboolean {
                auto* me = static_cast<WaylandClipboard*>(self);
                me->copyIdle_ = 0;
                me->offerCopy();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void WaylandClipboard::offerCopy() {
    if (!written_) return;
    std::string why;
    if (!client_ && !connect(why)) return;
    // A paste still waiting to give the user's clipboard back must not put
    // it over what the user just copied.
    if (restoreTimer_) {
        g_source_remove(restoreTimer_);
        restoreTimer_ = 0;
        saved_.clear();
    }
    client_->offerText(*written_);
}

void WaylandClipboard::offerPaste() {
    if (copyIdle_) {
        g_source_remove(copyIdle_);
        copyIdle_ = 0;
    }
    if (!written_) return;
    std::string why;
    if (!client_ && !connect(why)) return;
    // A paste still waiting has not given the user's clipboard back: what
    // is there now is our own earlier paste.
    if (!restoreTimer_) saved_ = client_->save(std::chrono::milliseconds(1000));
    if (!client_->offerText(*written_)) return;
    pasteAt_ = std::chrono::steady_clock::now();
    fetchAt_.reset();
    fetchesSeen_ = 0;
    if (!restoreTimer_) {
        restoreTimer_ = g_timeout_add(
            100,
            [](gpointer self) -> gboolean {
                return static_cast<WaylandClipboard*>(self)->restoreStep() ? G_SOURCE_CONTINUE
                                                                           : G_SOURCE_REMOVE;
            },
            this);
    }
}

// One look at the paste on the clipboard; false once done with it.
bool WaylandClipboard::restoreStep() {
    const auto now = std::chrono::steady_clock::now();
    if (!client_ || !client_->ownsSelection()) {
        // Someone copied since: that is the user's to keep.
        restoreTimer_ = 0;
        saved_.clear();
        return false;
    }
    if (client_->fetches() > fetchesSeen_) {
        fetchesSeen_ = client_->fetches();
        fetchAt_ = now;
    }
    const bool taken = fetchAt_ && now - *fetchAt_ >= std::chrono::seconds(2);
    if (!taken && now - pasteAt_ < std::chrono::seconds(5)) return true;
    restoreTimer_ = 0;
    client_->offer(std::move(saved_));
    saved_.clear();
    return false;
}

std::int64_t WaylandClipboard::pasteFetches() const {
    return restoreTimer_ && client_ && client_->ownsSelection() ? client_->fetches() : 0;
}

std::int64_t WaylandClipboard::changes() {
    if (!client_) return 0;
    const std::int64_t n = client_->changes();
    if (n != waylandChanges_) {
        waylandChanges_ = n;
        xChangesThen_ = x11_ ? x11_->clipboardChanges() : 0;
    }
    return n;
}

std::optional<ClipboardText> WaylandClipboard::read() {
    // The X clipboard changed since (or the last change was our own): that
    // is the one to read.
    if (!client_ || waylandChanges_ == 0 || client_->ownsSelection()) return std::nullopt;
    if (x11_ && x11_->clipboardChanges() != xChangesThen_) return std::nullopt;
    ClipboardText out;
    const auto forms = client_->forms();
    auto has = [&](const char* mime) {
        return std::find(forms.begin(), forms.end(), mime) != forms.end();
    };
    constexpr auto kWait = std::chrono::milliseconds(1000);
    // A password manager's secret is never fetched; one that does not say
    // in time is taken for a secret.
    if (has("x-kde-passwordManagerHint")) {
        const auto hint = client_->read("x-kde-passwordManagerHint", kWait);
        out.concealed = !hint || *hint == "secret";
        if (out.concealed) return out;
    }
    for (const char* mime : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
        if (!has(mime)) continue;
        out.text = client_->read(mime, kWait);
        break;
    }
    return out;
}

}  // namespace mivra::platform::linux_desktop
