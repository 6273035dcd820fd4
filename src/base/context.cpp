/*
 * Copies of a Context share one State, so ending any copy ends them all. A parent refers to its
 * children weakly, and end() carries a cancellation down that tree. Deadlines have no timer: each
 * State holds its own, and expiredLocked() turns a passed one into a reason when a method next
 * looks.
 */
#include "base/context.hpp"

#include <algorithm>

namespace mivra::base {

// Built once on first use: is() compares identity, so a second sentinel with the same text would
// not match.
const Error& ErrCanceled() {
    static const Error e = Error::sentinel("context canceled");
    return e;
}

const Error& ErrDeadlineExceeded() {
    static const Error e = Error::sentinel("context deadline exceeded");
    return e;
}

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<TimePoint> deadline;
    std::optional<Error> reason;
    std::vector<std::weak_ptr<State>> children;

    // The first reason stays. The children are swapped out under mu but ended after its release,
    // so no parent's lock is held while a child's is taken.
    void end(const Error& why) {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (reason) return;
            reason = why;
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& w : kids) {
            if (auto k = w.lock()) k->end(why);
        }
    }

    // Caller holds mu.
    bool expiredLocked() {
        // Neither notifies nor visits children; they inherited this deadline or an earlier one and
        // expire by themselves.
        if (!reason && deadline && std::chrono::steady_clock::now() >= *deadline) {
            reason = ErrDeadlineExceeded();
        }
        return reason.has_value();
    }
};

Context::Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

Context Context::background() {
    return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
    auto child = std::make_shared<State>();
    std::optional<Error> parentReason;
    {
        std::lock_guard lock(s_->mu);
        child->deadline = s_->deadline;
        if (s_->expiredLocked()) {
            parentReason = s_->reason;
        } else {
            // Drop registrations of children that are gone, so a long-lived
            // parent does not accumulate them.
            std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
            s_->children.push_back(child);
        }
    }
    // Checking and registering share one hold of the parent's lock, so a cancel falls either
    // before, and is copied here, or after, and finds the child listed.
    if (parentReason) child->end(*parentReason);
    return Context(child);
}

Context Context::withDeadline(TimePoint deadline) const {
    Context c = withCancel();
    std::lock_guard lock(c.s_->mu);
    // With a parent's deadline at 5 s, asking for 8 s keeps 5 s and asking for 3 s sets 3 s.
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
    return c;
}

Context Context::withTimeout(std::chrono::nanoseconds d) const {
    return withDeadline(std::chrono::steady_clock::now() + d);
}

void Context::cancel() const {
    s_->end(ErrCanceled());
}

bool Context::done() const {
    std::lock_guard lock(s_->mu);
    return s_->expiredLocked();
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(s_->mu);
    s_->expiredLocked();
    return s_->reason;
}

std::optional<Context::TimePoint> Context::deadline() const {
    std::lock_guard lock(s_->mu);
    return s_->deadline;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(s_->mu);
    for (;;) {
        // Tested before the time limit, so an ended context gives true even when `d` is zero.
        // Spurious wakeups just loop.
        if (s_->expiredLocked()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        auto wake = until;
        if (s_->deadline) wake = std::min(wake, *s_->deadline);
        s_->cv.wait_until(lock, wake);
    }
}

void Context::wait() const {
    std::unique_lock lock(s_->mu);
    while (!s_->expiredLocked()) {
        if (s_->deadline) {
            s_->cv.wait_until(lock, *s_->deadline);
        } else {
            // Without a deadline only end() can wake this.
            s_->cv.wait(lock);
        }
    }
}

}  // namespace mivra::base
