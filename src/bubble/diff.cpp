#include "bubble/diff.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace mivra::bubble {

namespace {

// Punctuation that does not make a word different: fifteen ASCII marks and
// seven typographic ones, all three bytes long in UTF-8.
constexpr std::string_view kAsciiMarks = ".,;:!?\"'()[]{}-";
constexpr std::array<std::string_view, 7> kWideMarks = {
    "\u201C", "\u201D", "\u2018", "\u2019", "\u2014", "\u2026", "\u2013",
};

// Each mark is a whole, well-formed character, and a lead byte never
// continues an earlier character, so matching bytes at either end is matching
// the characters a decoder would see.
std::size_t markAtStart(std::string_view w) {
    if (w.empty()) return 0;
    if (static_cast<unsigned char>(w.front()) < 0x80) {
        return kAsciiMarks.find(w.front()) != std::string_view::npos ? 1 : 0;
    }
    for (std::string_view m : kWideMarks) {
        if (w.starts_with(m)) return m.size();
    }
    return 0;
}

std::size_t markAtEnd(std::string_view w) {
    if (w.empty()) return 0;
    if (static_cast<unsigned char>(w.back()) < 0x80) {
        return kAsciiMarks.find(w.back()) != std::string_view::npos ? 1 : 0;
    }
    for (std::string_view m : kWideMarks) {
        if (w.ends_with(m)) return m.size();
    }
    return 0;
}

// Beyond this many table cells (64 MiB of counters) the words after the
// common beginning are all reported as changed: callers bound the texts they
// compare, but a corrected text comes from a remote service and must not be
// able to exhaust memory.
constexpr std::size_t kMaxTableCells = std::size_t{1} << 24;

}  // namespace

std::string normalizeWord(std::string_view word) {
    while (std::size_t n = markAtStart(word)) word.remove_prefix(n);
    while (std::size_t n = markAtEnd(word)) word.remove_suffix(n);
    return std::string(word);
}

std::vector<wordTok> tokenizeWords(std::string_view s) {
    std::vector<wordTok> words;
    std::size_t i = 0;
    while (i < s.size()) {
        if (isSpaceByte(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < s.size() && !isSpaceByte(static_cast<unsigned char>(s[i]))) ++i;
        words.push_back({normalizeWord(s.substr(start, i - start)), start, i});
    }
    return words;
}

std::vector<bool> lcsMatch(const std::vector<wordTok>& a, const std::vector<wordTok>& b) {
    std::vector<bool> matched(b.size(), false);
    // The walk matches equal words as soon as it meets them, so a common
    // beginning is matched without a table; the table covers the rest.
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p].norm == b[p].norm) matched[p++] = true;
    const std::size_t n = a.size() - p, m = b.size() - p;
    if (n == 0 || m == 0) return matched;
    if ((n + 1) > kMaxTableCells / (m + 1)) return matched;

    // Compare small integers instead of strings in the n*m loop.
    std::unordered_map<std::string_view, std::int32_t> ids;
    ids.reserve(n + m);
    auto idOf = [&](const wordTok& w) {
        return ids.try_emplace(w.norm, static_cast<std::int32_t>(ids.size())).first->second;
    };
    std::vector<std::int32_t> ai(n), bi(m);
    for (std::size_t i = 0; i < n; ++i) ai[i] = idOf(a[p + i]);
    for (std::size_t j = 0; j < m; ++j) bi[j] = idOf(b[p + j]);

    // L[i][j]: length of a longest common subsequence of the remaining source
    // words from i on and corrected words from j on, in one flat table with a
    // zero row and column at the far ends.
    const std::size_t w = m + 1;
    std::vector<std::int32_t> L((n + 1) * w, 0);
    for (std::size_t i = n; i-- > 0;) {
        std::int32_t* row = &L[i * w];
        const std::int32_t* below = &L[(i + 1) * w];
        for (std::size_t j = m; j-- > 0;) {
            row[j] = ai[i] == bi[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
        }
    }

    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (ai[i] == bi[j]) {
            matched[p + j] = true;
            ++i;
            ++j;
        } else if (L[i * w + j + 1] > L[(i + 1) * w + j]) {
            ++j;
        } else {
            ++i;  // a tie skips the source word
        }
    }
    return matched;
}

std::vector<Span> DiffSpans(std::string_view source, std::string_view corrected) {
    std::vector<wordTok> src = tokenizeWords(source);
    std::vector<wordTok> dst = tokenizeWords(corrected);
    if (src.empty() || dst.empty()) return {};
    std::vector<bool> matched = lcsMatch(src, dst);

    // Word edges always sit next to an ASCII separator or a text end, so
    // measuring piece by piece gives the same units as measuring each prefix.
    std::vector<Span> spans;
    std::int64_t units = 0;
    std::size_t measured = 0;
    auto unitsBefore = [&](std::size_t byte) {
        units += utf16Len(corrected.substr(measured, byte - measured));
        measured = byte;
        return units;
    };
    for (std::size_t k = 0; k < dst.size(); ++k) {
        if (matched[k]) continue;
        std::size_t first = k;
        while (k + 1 < dst.size() && !matched[k + 1]) ++k;
        std::int64_t start = unitsBefore(dst[first].start);
        std::int64_t end = unitsBefore(dst[k].end);
        spans.push_back({start, end - start});
    }
    return spans;
}

std::string FormatSpans(const std::vector<Span>& spans) {
    std::string out = "[";
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (k > 0) out += ' ';
        out += '{';
        out += std::to_string(spans[k].Start);
        out += ' ';
        out += std::to_string(spans[k].Length);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace mivra::bubble
