#pragma once
// A level-triggered wake-up shared by several producers and one waiter: the
// main loop sleeps on one Signal while its ticker and its result queues post
// to it, so no ready source is favoured over another.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mivra::base {

class Signal {
public:
    void notify() {
        {
            std::lock_guard lock(mu_);
            raised_ = true;
        }
        cv_.notify_all();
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
};

}  // namespace mivra::base
