/*
 * Converts offsets between characters and UTF-16 units by walking UTF-8 text one decoded character
 * at a time, a code point above U+FFFF taking two units and any other one.
 */
#include "platform/linux/text_offsets.hpp"

#include "base/utf.hpp"

namespace mivra::platform::linux_desktop {

std::int64_t charsToUtf16(std::string_view text, std::int64_t chars) {
    if (chars <= 0) return 0;
    std::int64_t units = 0;
    std::int64_t seen = 0;
    std::size_t i = 0;
    while (i < text.size() && seen < chars) {
        base::Decoded d = base::decodeAt(text, i);
        units += d.cp > 0xFFFF ? 2 : 1;
        i += std::size_t(d.length);
        ++seen;
    }
    // With a text of 3 plain characters and `chars` 5, the walk stops at 3 units and the missing 2
    // are added, giving 5.
    return units + (chars - seen);
}

std::int64_t utf16ToChars(std::string_view text, std::int64_t units, SurrogateSide side) {
    if (units <= 0) return 0;
    std::int64_t chars = 0;
    std::int64_t seen = 0;
    std::size_t i = 0;
    while (i < text.size() && seen < units) {
        base::Decoded d = base::decodeAt(text, i);
        int width = d.cp > 0xFFFF ? 2 : 1;
        // For "a" followed by U+1F600, `units` 2 arrives here with `seen` 1 and `width` 2: the
        // result is 1 for Before, 2 for After.
        if (seen + width > units) {
            // `units` points between the two halves of this character.
            return side == SurrogateSide::After ? chars + 1 : chars;
        }
        seen += width;
        i += std::size_t(d.length);
        ++chars;
    }
    return chars + (units - seen);
}

bool hasAstral(std::string_view text) {
    // Four-byte UTF-8 sequences start with 0xF0..0xF4.
    for (unsigned char c : text)
        if (c >= 0xF0) return true;
    return false;
}

std::optional<OffsetUnit> offsetUnit(std::string_view text, std::int64_t count) {
    std::int64_t points = 0, units = 0;
    for (std::size_t i = 0; i < text.size();) {
        base::Decoded d = base::decodeAt(text, i);
        units += d.cp > 0xFFFF ? 2 : 1;
        ++points;
        i += std::size_t(d.length);
    }
    // Equal totals cannot separate the units, whatever `count` is; for "a" and U+1F600 they are 2
    // and 3, so `count` 3 means Utf16.
    if (points == units) return std::nullopt;
    if (count == units) return OffsetUnit::Utf16;
    if (count == points) return OffsetUnit::CodePoints;
    return std::nullopt;
}

}  // namespace mivra::platform::linux_desktop
