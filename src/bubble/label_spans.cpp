/*
 * Filters highlight spans against the length of the text they will colour and builds one line that
 * lists kept and dropped spans alike. Checking prints nothing; the caller decides whether that
 * line goes to standard error.
 */
#include "bubble/label_spans.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace mivra::bubble {

SpanCheck checkSpans(std::int64_t total, std::span<const Span> spans) {
    SpanCheck out;
    if (spans.empty()) return out;
    out.report = fmt::format("[bubble] set_label total={} diffs={}:", total,
                             static_cast<std::int32_t>(spans.size()));
    for (const Span& s : spans) {
        // Wrapping addition: an absurd length must not overflow, and the
        // fit test below does not rely on the printed end.
        const auto end = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.Start) +
                                                   static_cast<std::uint64_t>(s.Length));
        // Subtracting from total avoids an overflow that Start + Length could cause: with total
        // 10, start 8 and length 3, 3 <= 2 fails and the span is dropped.
        const bool fits = s.Start >= 0 && s.Length > 0 && s.Length <= total - s.Start;
        out.report += fmt::format(" [{},{})", s.Start, end);
        if (fits) {
            out.kept.push_back({s.Start, s.Length});
        } else {
            out.report += "(skip)";
        }
    }
    out.report += '\n';
    return out;
}

void writeSpanReport(std::string_view report) {
    if (report.empty()) return;
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

}  // namespace mivra::bubble
