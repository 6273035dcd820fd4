#include "settings/form.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf.hpp"
#include "config/config.hpp"

namespace mivra::settings {

namespace {

// Removes Unicode white space (the ideographic space a Chinese input method
// types included) from both ends.
std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto d = base::decodeAt(s, begin);
        if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.cp))) break;
        begin += static_cast<std::size_t>(d.length);
    }
    std::size_t end = begin;
    std::size_t lastNonSpace = begin;
    while (end < s.size()) {
        auto d = base::decodeAt(s, end);
        end += static_cast<std::size_t>(d.length);
        if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.cp))) lastNonSpace = end;
    }
    return s.substr(begin, lastNonSpace - begin);
}

// The milliseconds of `text`, which parsed as `seconds`, scaled in the
// decimal text rather than in binary: 1.001 s is 1001 ms, while 1.001 * 1000
// in doubles is 1000.9999999999999, which would truncate to 1000 and change
// a setting every time an untouched form is saved. The binary product stands
// in where the text cannot be rescaled; it is right about the magnitude.
double millisecondsOf(std::string_view seconds, double value) {
    std::string text(seconds);
    long long exponent = 0;
    if (auto e = text.find_first_of("eE"); e != std::string::npos) {
        std::string_view digits = std::string_view(text).substr(e + 1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (ec != std::errc() || exponent > 1'000'000 || exponent < -1'000'000) {
            return value * 1000;
        }
        text.resize(e);
    }
    text += "e" + std::to_string(exponent + 3);
    double ms = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), ms, std::chars_format::general);
    return ec == std::errc() ? ms : value * 1000;
}

}  // namespace

std::optional<std::int64_t> parseSeconds(std::string_view text) {
    std::string_view s = trimSpace(text);
    // from_chars takes no leading plus sign; a typed "+2" is still a number.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double seconds = 0;
    auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), seconds, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
    // Longer than a day is taken as a day: the program would clamp it anyway,
    // and the form shows what will be used.
    double ms = std::min(std::trunc(millisecondsOf(s, seconds)),
                         static_cast<double>(config::kMaxMillis));
    // A value that truncates to 0 ms would be saved as 0, which the next
    // start reads as "not set" and replaces with the default.
    if (ms < 1) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

std::string formatSeconds(std::int64_t ms) {
    return fmt::format("{}", static_cast<double>(ms) / 1000);
}

std::string formatBalance(std::int64_t balance) {
    return fmt::format("余额 {:.2f} 元", static_cast<double>(balance) / 100);
}

std::vector<std::string> parseAppList(std::string_view text) {
    constexpr std::string_view kWideComma = "\uFF0C";
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t sep = text[i] == ','                           ? 1
                                : text.substr(i).starts_with(kWideComma) ? kWideComma.size()
                                                                         : 0;
        if (sep == 0) {
            ++i;
            continue;
        }
        names.emplace_back(trimSpace(text.substr(start, i - start)));
        i += sep;
        start = i;
    }
    names.emplace_back(trimSpace(text.substr(start)));
    return config::CleanAppList(names);
}

std::string formatAppList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

std::string portalURLFor(std::string_view base) {
    std::string text(base);
    if (text.empty()) {
        const auto& rows = config::Providers();
        if (rows.empty()) return "";
        text = rows[0].BaseURL;
    }
    constexpr std::string_view kVersion = "/v1";
    if (text.ends_with(kVersion)) text.resize(text.size() - kVersion.size());
    return text + "/portal";
}

}  // namespace mivra::settings
