#pragma once
// Cancellation and deadline token handed to every blocking call (model
// requests, sign-in exchanges). Cancelling a context cancels its children;
// a child's deadline is never later than its parent's.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace mivra::base {

// The two reasons a context ends, recognisable through wrapping.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A context that never ends by itself.
    static Context background();

    // A child that ends when the parent ends or when cancel() is called on it.
    Context withCancel() const;
    // A child that also ends at `deadline` (or the parent's, if earlier).
    Context withDeadline(TimePoint deadline) const;
    Context withTimeout(std::chrono::nanoseconds d) const;

    // Ends this context and all its children. Idempotent.
    void cancel() const;

    bool done() const;
    // Why the context ended; nullopt while it has not.
    std::optional<Error> err() const;
    std::optional<TimePoint> deadline() const;

    // Sleeps up to `d`; returns early (true) when the context ends.
    bool waitFor(std::chrono::nanoseconds d) const;
    // Blocks until the context ends (or its deadline passes).
    void wait() const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

}  // namespace mivra::base
