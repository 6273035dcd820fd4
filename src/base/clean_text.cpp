#include "base/clean_text.hpp"

#include "base/utf.hpp"

namespace mivra::base {
namespace {

bool isBidiControl(char32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029;
}

// C0 but tab and the line breaks (handled on their own), DEL, C1.
bool isControl(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool inRange(char c, int lo, int hi) {
    const int v = static_cast<unsigned char>(c);
    return v >= lo && v <= hi;
}

// Past a CSI's parameter, intermediate and final bytes, `i` being just after
// its introducer. A sequence broken off early ends where it broke, so the
// text after it survives.
std::size_t skipCsi(std::string_view s, std::size_t i) {
    while (i < s.size() && inRange(s[i], 0x30, 0x3F)) ++i;
    while (i < s.size() && inRange(s[i], 0x20, 0x2F)) ++i;
    if (i < s.size() && inRange(s[i], 0x40, 0x7E)) ++i;
    return i;
}

// Past a control string (OSC, DCS, SOS, PM, APC) and its terminator: BEL, or
// ST as ESC \ or U+009C. One never terminated loses only its introducer:
// taking the rest of the answer with it would hide a whole correction.
std::size_t skipControlString(std::string_view s, std::size_t i) {
    for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] == '\a') return j + 1;
        if (j + 1 < s.size() && ((s[j] == '\x1b' && s[j + 1] == '\\') ||
                                 (s[j] == '\xc2' && s[j + 1] == '\x9c'))) {
            return j + 2;
        }
    }
    return i;
}

// Past the escape sequence whose ESC is just before `i`.
std::size_t skipEscape(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    const char c = s[i];
    if (c == '[') return skipCsi(s, i + 1);
    if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        return skipControlString(s, i + 1);
    }
    if (inRange(c, 0x20, 0x2F)) {  // e.g. ESC ( B, character set choice
        while (i < s.size() && inRange(s[i], 0x20, 0x2F)) ++i;
        if (i < s.size() && inRange(s[i], 0x30, 0x7E)) ++i;
        return i;
    }
    if (inRange(c, 0x30, 0x7E)) return i + 1;  // e.g. ESC c, ESC 7
    return i;  // a lone ESC
}

}  // namespace

std::string cleanModelText(std::string_view text, std::string_view source, LineBreaks breaks) {
    std::u32string sourceBidi;
    bool sourceBreaks = false;
    for (std::size_t i = 0; i < source.size();) {
        Decoded d = decodeAt(source, i);
        if (isBidiControl(d.cp)) sourceBidi.push_back(d.cp);
        if (isLineBreak(d.cp)) sourceBreaks = true;
        i += static_cast<std::size_t>(d.length);
    }
    const bool keepBreaks = breaks == LineBreaks::keep || sourceBreaks;

    std::string out;
    out.reserve(text.size());
    // A run of line breaks that is to become one space, written only once
    // the next character shows whether a space is needed at all.
    bool pendingBreak = false;
    auto put = [&](std::string_view bytes) {
        if (pendingBreak && !out.empty() && !isSpace(out.back()) && !isSpace(bytes.front())) {
            out.push_back(' ');
        }
        pendingBreak = false;
        out.append(bytes);
    };
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decodeAt(text, i);
        const std::size_t next = i + static_cast<std::size_t>(d.length);
        const char32_t c = d.cp;
        if (!d.valid) {
            std::string replacement;
            appendUtf8(replacement, kReplacement);
            put(replacement);
        } else if (c == 0x1B) {
            i = skipEscape(text, next);
            continue;
        } else if (c == 0x9B) {  // CSI in its one-character form
            i = skipCsi(text, next);
            continue;
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            i = skipControlString(text, next);
            continue;
        } else if (isControl(c) || (isBidiControl(c) && sourceBidi.find(c) == std::u32string::npos)) {
            // dropped
        } else if (isLineBreak(c) && !keepBreaks) {
            pendingBreak = true;
        } else if (c == U'\r') {
            // CR LF is the LF alone; a CR by itself is a line break too.
            if (next >= text.size() || text[next] != '\n') put("\n");
        } else {
            put(text.substr(i, static_cast<std::size_t>(d.length)));
        }
        i = next;
    }
    return out;
}

}  // namespace mivra::base
