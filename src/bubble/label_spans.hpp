#pragma once
// Highlight spans checked against the text they colour. Spans normally come
// from DiffSpans over the same text, but a caller may pass spans of another
// text; those that do not fit are dropped and reported, never applied.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bubble/diff.hpp"
#include "platform/bubble_panel.hpp"

namespace mivra::bubble {

struct SpanCheck {
    std::vector<platform::HighlightSpan> kept;
    // "[bubble] set_label total=%ld diffs=%d:" followed by " [start,end)" per
    // span, "(skip)" after each dropped one, and a line feed; empty when
    // there are no spans at all.
    std::string report;
};

// `total` is the text's length in UTF-16 units. A span fits when its start
// is at least 0, its length above 0 and its end at most `total`.
SpanCheck checkSpans(std::int64_t total, std::span<const Span> spans);

// Writes the report to standard error, where the label diagnostics go.
void writeSpanReport(std::string_view report);

}  // namespace mivra::bubble
