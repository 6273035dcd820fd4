#pragma once
// A level-triggered wake-up shared by several producers and one waiter: the
// main loop sleeps on one Signal while its ticker and its result queues post
// to it, so no ready source is favoured over another.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mivra::base {

class Signal {
public:
    void notify() {
        std::function<void()> also;
        {
            std::lock_guard lock(mu_);
            raised_ = true;
            also = also_;
        }
        cv_.notify_all();
        if (also) also();
    }

    // Also called by every notify, on the notifying thread: for a waiter that
    // sleeps somewhere else (a native run loop) rather than in waitUntil.
    void setAlso(std::function<void()> f) {
        std::lock_guard lock(mu_);
        also_ = std::move(f);
    }

    // Waits until notified or `until`; returns whether it was notified and
    // clears the notification.
    template <class TimePoint>
    bool waitUntil(TimePoint until) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, until, [&] { return raised_; });
        bool was = raised_;
        raised_ = false;
        return was;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
    std::function<void()> also_;
};

}  // namespace mivra::base
