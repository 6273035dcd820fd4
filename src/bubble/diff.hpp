#pragma once
// Which words of a corrected sentence the model changed: a longest common
// subsequence of words between the source and the corrected text, reported as
// ranges of the corrected text in UTF-16 code units (how text layout indexes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.hpp"

namespace mivra::bubble {

// One highlighted range of the corrected text, in UTF-16 code units.
struct Span {
    std::int64_t Start = 0;
    std::int64_t Length = 0;
    bool operator==(const Span&) const = default;
};

// One word of a text: its comparison form and where the raw word lies.
struct wordTok {
    std::string norm;
    std::size_t start = 0;  // byte offset of the raw word
    std::size_t end = 0;    // byte offset just past it
};

// Ranges of `corrected` holding words that are not part of a longest common
// subsequence with `source`; increasing, non-empty, never touching. Empty
// when nothing differs or either text has no words.
std::vector<Span> DiffSpans(std::string_view source, std::string_view corrected);

// The words of `s` in order, split at ASCII white-space bytes only.
std::vector<wordTok> tokenizeWords(std::string_view s);

// `word` without the surrounding punctuation that does not make a word
// different; letter case is kept.
std::string normalizeWord(std::string_view word);

// The word separators: tab, line feed, vertical tab, form feed, carriage
// return and space.
constexpr bool isSpaceByte(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// One mark per word of `b`: whether it belongs to the common subsequence with
// `a`. On a tie the walk skips the word of `a` first.
std::vector<bool> lcsMatch(const std::vector<wordTok>& a, const std::vector<wordTok>& b);

// Number of UTF-16 code units of `s` (ill-formed bytes count as U+FFFD).
inline int utf16Len(std::string_view s) { return base::utf16Len(s); }

// Spans as the log lines print them: "[{2 7} {12 3}]", "[]" for none.
std::string FormatSpans(const std::vector<Span>& spans);

}  // namespace mivra::bubble
