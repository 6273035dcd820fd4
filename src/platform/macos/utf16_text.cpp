/*
 * Converts text between UTF-8 and UTF-16 and checks or computes ranges counted in UTF-16 units.
 * Reading is lenient, replacing what is broken, while writing is strict and gives up on the first
 * malformed sequence.
 */
#include "platform/macos/utf16_text.hpp"

#include "base/utf.hpp"

namespace mivra::platform::macos {

std::string utf8FromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // Stays in place for a lone low surrogate, or a high one with no low one after it. In the
        // latter case the following unit is still decoded on its own.
        char32_t cp = base::kReplacement;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra increment skips the low half.
                cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            }
        } else if (u < 0xDC00 || u > 0xDFFF) {
            cp = u;
        }
        base::appendUtf8(out, cp);
    }
    return out;
}

std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        base::Decoded d = base::decodeAt(text, i);
        if (!d.valid) return std::nullopt;
        if (d.cp >= 0x10000) {
            // The reverse split: 0x1F600 leaves 0xF600, whose top bits 0x3D and low bits 0x200
            // become D83D DE00.
            char32_t v = d.cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.cp));
        }
        i += static_cast<std::size_t>(d.length);
    }
    return out;
}

bool rangeFits(const TextRange& range, std::int64_t total) {
    // Compares with the room left instead of adding start and length, a sum that could overflow
    // for huge values.
    return range.location >= 0 && range.length >= 0 && range.location <= total &&
           range.length <= total - range.location;
}

bool spanFits(const HighlightSpan& span, std::int64_t total) {
    return span.length > 0 && rangeFits({span.start, span.length}, total);
}

std::int64_t caretAfterReplace(const TextRange& range, std::string_view text) {
    // The replaced length plays no part: a range at 5 replaced by two units puts the caret at 7,
    // however long it was.
    return range.location + base::utf16Len(text);
}

std::optional<TextRange> caretProbe(std::u16string_view units, std::int64_t offset) {
    const auto total = static_cast<std::int64_t>(units.size());
    if (total == 0 || offset < 0 || offset > total) return std::nullopt;
    auto isHigh = [&](std::int64_t i) { return units[i] >= 0xD800 && units[i] <= 0xDBFF; };
    auto isLow = [&](std::int64_t i) { return units[i] >= 0xDC00 && units[i] <= 0xDFFF; };
    if (offset == 0) return TextRange{0, total >= 2 && isHigh(0) && isLow(1) ? 2 : 1};
    // For "a" followed by a surrogate pair, offset 3 gives {1, 2} and offset 1 gives {0, 1}. The
    // test for 2 comes first so that offset - 2 is never negative.
    if (offset >= 2 && isLow(offset - 1) && isHigh(offset - 2)) return TextRange{offset - 2, 2};
    return TextRange{offset - 1, 1};
}

}  // namespace mivra::platform::macos
