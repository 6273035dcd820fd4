#pragma once
// Short-lived background tasks (sign-in, sign-out, automatic sign-in). They
// are joined, never abandoned: shutdown cancels the shared context first, so
// every task's network exchange ends quickly and the join cannot hang.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mivra::app {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    void spawn(std::function<void()> f) {
        std::lock_guard lock(mu_);
        threads_.emplace_back(std::move(f));
    }

    void joinAll() {
        std::vector<std::thread> ts;
        {
            std::lock_guard lock(mu_);
            ts.swap(threads_);
        }
        for (auto& t : ts) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

}  // namespace mivra::app
