#pragma once
// The plain forward walk that ExtractSentence must agree with: trim, walk the
// text character by character from the start and remember the last two
// boundaries. Simple and linear in the field; the tests, the benchmarks and
// the fuzz target compare the backward scan against it.
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "langdet/langdet.hpp"

namespace mivra::langdet::reference {

inline bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

inline std::string_view trim(std::string_view s) {
    std::size_t first = std::string_view::npos, lastEnd = 0;
    for (std::size_t i = 0; i < s.size();) {
        base::Decoded d = base::decodeAt(s, i);
        std::size_t next = i + static_cast<std::size_t>(d.length);
        if (!isSpace(d.cp)) {
            if (first == std::string_view::npos) first = i;
            lastEnd = next;
        }
        i = next;
    }
    if (first == std::string_view::npos) return {};
    return s.substr(first, lastEnd - first);
}

inline std::string ExtractSentence(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return {};
    struct Boundary {
        std::size_t pos, width;
    };
    std::optional<Boundary> last, before;
    for (std::size_t i = 0; i < t.size();) {
        base::Decoded d = base::decodeAt(t, i);
        std::size_t width = static_cast<std::size_t>(d.length);
        bool boundary =
            d.cp == U'\t' || d.cp == U'\n' || d.cp == U'\r' ||
            std::find(terminators.begin(), terminators.end(), d.cp) != terminators.end();
        if (boundary) {
            before = last;
            last = Boundary{i, width};
        }
        i += width;
    }
    if (!last) return std::string(t);
    std::string_view tail = trim(t.substr(last->pos + last->width));
    if (!tail.empty()) return std::string(tail);
    if (!before) return std::string(t);
    return std::string(trim(t.substr(before->pos + before->width)));
}

}  // namespace mivra::langdet::reference
