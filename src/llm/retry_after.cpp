/*
 * Turns a Retry-After value into a wait and remembers, per provider key, the instant before which
 * no request should go out. On a 429 answer rateLimited parses the header, records the hold and
 * builds the error. A caller asks remaining before its next request and returns stillRateLimited
 * when time is left. The map is shared between threads under mu_.
 */
#include "llm/retry_after.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "llm/completer.hpp"
#include "llm/velqo.hpp"

namespace mivra::llm {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    // Digits only, so "120" gives 120 s, while "-5" fails here and then, having no letter, ends as
    // nullopt.
    if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        long long n = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // More digits than a long long holds is still "a long time".
        if (ec == std::errc::result_out_of_range) return kMaxRetryWait * 1000;
        if (ec != std::errc()) return std::nullopt;
        return std::chrono::seconds(n);
    }
    // A date needs a letter (a month or a weekday); curl's parser would
    // also take a bare time of day.
    if (!std::ranges::any_of(value,
                             [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    // curl_getdate needs a terminated string, which a string_view does not promise.
    const std::string text(value);
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    return std::chrono::seconds(std::max<long long>(0, static_cast<long long>(at) - now));
}

RetryBook& RetryBook::shared() {
    static RetryBook book;
    return book;
}

std::chrono::seconds RetryBook::remaining(const std::string& provider, base::Instant now) const {
    std::lock_guard lock(mu_);
    auto it = until_.find(provider);
    if (it == until_.end() || it->second <= now) return std::chrono::seconds(0);
    // Rounding up keeps a running hold above zero: 0.2 s left reports 1 s, not "ask now".
    return std::chrono::ceil<std::chrono::seconds>(it->second - now);
}

void RetryBook::hold(const std::string& provider, base::Instant now, std::chrono::seconds wait) {
    if (wait <= std::chrono::seconds(0)) return;
    // The cap comes before the addition, so a huge wait cannot overflow the instant; 3600 s
    // becomes 600 s.
    const base::Instant until = now + std::min(wait, kMaxRetryWait);
    std::lock_guard lock(mu_);
    auto [it, added] = until_.emplace(provider, until);
    if (!added) it->second = std::max(it->second, until);
}

base::Error rateLimited(const http::Response& resp, const std::string& provider, RetryBook& book,
                        base::Instant now) {
    // A date is measured against the wall clock, whereas the hold runs from the caller's `now`.
    if (auto wait = parseRetryAfter(resp.header("Retry-After"), std::time(nullptr)))
        book.hold(provider, now, *wait);
    return rateLimitErr(resp);
}

base::Error stillRateLimited(std::chrono::seconds left) {
    return base::Error::wrapping(ErrRateLimited().message() + " (还需等待 " +
                                     std::to_string(left.count()) + "s，本次未发送)",
                                 ErrRateLimited());
}

}  // namespace mivra::llm
