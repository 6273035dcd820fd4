#pragma once
// Monotonic time for the main loop. Production uses the steady clock; tests
// step a ManualClock one tick at a time.
#include <atomic>
#include <chrono>

namespace mivra::base {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Starts at an arbitrary fixed instant and moves only when told. Safe to read
// from any thread.
class ManualClock final : public Clock {
public:
    ManualClock() : ticks_(Duration(std::chrono::hours(1)).count()) {}
    Instant now() const override { return Instant(Duration(ticks_.load())); }
    void advance(Duration d) { ticks_ += d.count(); }

private:
    std::atomic<Duration::rep> ticks_;
};

inline std::chrono::milliseconds ms(std::int64_t n) {
    return std::chrono::milliseconds(n);
}

}  // namespace mivra::base
