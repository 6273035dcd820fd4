#pragma once
// A provider that answered 429 with Retry-After is not asked again before
// that time: the wait is kept per provider for the whole process, so a
// client rebuilt by a settings save still keeps it.
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "llm/http.hpp"

namespace mivra::llm {

// The longest wait taken from a Retry-After: a longer one (or a date far
// ahead) is more likely a fault of the service than a plan.
inline constexpr std::chrono::seconds kMaxRetryWait = std::chrono::minutes(10);

// A Retry-After value as a wait from `now`: delay-seconds, or an HTTP date
// (any of the three forms HTTP allows). A date already past gives zero;
// nullopt for a value that is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now);

class RetryBook {
  public:
    // The one book of the process.
    static RetryBook& shared();

    // The whole seconds (rounded up) left before `provider` may be asked
    // again; zero when it may be asked now.
    std::chrono::seconds remaining(const std::string& provider, base::Instant now) const;
    // No request to `provider` before now + wait (capped at kMaxRetryWait);
    // a later hold already kept stays.
    void hold(const std::string& provider, base::Instant now, std::chrono::seconds wait);

  private:
    mutable std::mutex mu_;
    std::map<std::string, base::Instant> until_;
};

// The error for a 429 answer, ErrRateLimited wrapped with the delay the
// service gave; the delay is kept in `book` for `provider`.
base::Error rateLimited(const http::Response& resp, const std::string& provider, RetryBook& book,
                        base::Instant now);

// The error for a request not sent because `provider` asked to wait.
base::Error stillRateLimited(std::chrono::seconds left);

}  // namespace mivra::llm
