#pragma once
// Bounded first-in first-out queue carrying records by value between threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/signal.hpp"

namespace mivra::base {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Blocks while full. False when the queue is (or becomes) closed; the
    // value is then dropped.
    bool put(T value) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        pushLocked(std::move(value), lock);
        return true;
    }

    // Never blocks. False when full or closed; the value is then dropped.
    bool tryPut(T value) {
        std::unique_lock lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        pushLocked(std::move(value), lock);
        return true;
    }

    // Blocks until a value arrives or the queue is closed and empty.
    std::optional<T> take() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return popLocked(lock);
    }

    // Blocks at most `timeout`; nullopt when nothing arrived.
    template <class Rep, class Period>
    std::optional<T> take(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mu_);
        notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return popLocked(lock);
    }

    std::optional<T> tryTake() {
        std::unique_lock lock(mu_);
        return popLocked(lock);
    }

    // Wakes every blocked producer and consumer. Values already queued can
    // still be taken; nothing new is accepted.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
        if (auto s = signal()) s->notify();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

    // Every successful put also notifies `s` (the consumer's multi-source wait).
    void setSignal(std::shared_ptr<Signal> s) {
        std::lock_guard lock(mu_);
        signal_ = std::move(s);
    }

private:
    std::shared_ptr<Signal> signal() const {
        std::lock_guard lock(mu_);
        return signal_;
    }

    void pushLocked(T value, std::unique_lock<std::mutex>& lock) {
        items_.push_back(std::move(value));
        auto s = signal_;
        lock.unlock();
        notEmpty_.notify_one();
        if (s) s->notify();
    }

    std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
    std::shared_ptr<Signal> signal_;
};

}  // namespace mivra::base
