/*
 * Steps through UTF-8 text one code point at a time to measure it, cut it by UTF-16 position,
 * repair it or escape it for log lines. The walks go through decodeAt, whose length tells them how
 * far to advance. Functions that take a UTF-16 position first expand the whole text into units,
 * then fold the wanted units back into code points, so each such call costs time and memory in
 * proportion to the text. Clipping works on raw bytes instead and only looks for a character
 * start. No state is kept between calls.
 */
#include "base/utf.hpp"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <vector>

namespace mivra::base {

// The caller must keep i below s.size(), because U8_NEXT reads the first byte without a bounds
// check. Offsets are narrowed to 32 bits for ICU, so a text has to stay under 2 GiB.
Decoded decodeAt(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t pos = static_cast<int32_t>(i);
    const int32_t len = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_NEXT(p, pos, len, c);
    // U8_NEXT reports ill-formed input as a negative c and leaves pos just past the bytes it
    // rejected. That is at least one byte, which keeps the callers' loops moving.
    if (c < 0) return {kReplacement, pos - static_cast<int32_t>(i), false};
    return {static_cast<char32_t>(c), pos - static_cast<int32_t>(i), true};
}

// Expects a code point that is not a surrogate and does not check it. The callers here pass
// decoded values or kReplacement, and eachCodePoint has already replaced lone surrogates.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+20AC gives 0xE2, then 0x82, then 0xAC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The thresholds must match those of appendUtf8, since utf16ToByte adds up these lengths without
// writing the text.
int utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

int utf16Len(std::string_view s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size();) {
        // ASCII is by far the common case in the fields we read.
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++n;
            ++i;
            continue;
        }
        Decoded d = decodeAt(s, i);
        // Code points above U+FFFF take a surrogate pair, so "a" followed by U+1F600 is five bytes
        // but 1 + 2 = 3 units.
        n += d.cp > 0xFFFF ? 2 : 1;
        i += static_cast<std::size_t>(d.length);
    }
    return n;
}

namespace {

std::vector<char16_t> toUtf16(std::string_view s) {
    std::vector<char16_t> units;
    // The byte count is an upper bound for the units: one to three bytes give one unit and four
    // bytes give two, so the vector never reallocates.
    units.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (d.cp > 0xFFFF) {
            units.push_back(static_cast<char16_t>(U16_LEAD(d.cp)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(d.cp)));
        } else {
            units.push_back(static_cast<char16_t>(d.cp));
        }
        i += static_cast<std::size_t>(d.length);
    }
    return units;
}

// Decodes units [from, to) into code points, calling f for each; an unpaired
// surrogate (including one cut off by the range) becomes U+FFFD.
template <class F>
void eachCodePoint(const std::vector<char16_t>& u, std::size_t from, std::size_t to, F f) {
    for (std::size_t i = from; i < to;) {
        char16_t c = u[i];
        // Testing i + 1 < to first keeps the look-ahead inside the range, so a pair split by `to`
        // is not joined with a unit the caller did not ask for.
        if (U16_IS_LEAD(c) && i + 1 < to && U16_IS_TRAIL(u[i + 1])) {
            f(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(c, u[i + 1])));
            i += 2;
        } else if (U16_IS_SURROGATE(c)) {
            f(kReplacement);
            ++i;
        } else {
            f(static_cast<char32_t>(c));
            ++i;
        }
    }
}

}  // namespace

std::optional<std::string> utf16Slice(std::string_view s, int loc, int n) {
    if (loc < 0 || n < 0) return std::nullopt;
    auto units = toUtf16(s);
    // Adding as size_t avoids the overflow two large ints could cause. Once this check has passed,
    // the int sum below is bounded by the unit count.
    if (static_cast<std::size_t>(loc) + static_cast<std::size_t>(n) > units.size()) {
        return std::nullopt;
    }
    std::string out;
    eachCodePoint(units, static_cast<std::size_t>(loc), static_cast<std::size_t>(loc + n),
                  [&](char32_t cp) { appendUtf8(out, cp); });
    return out;
}

// Sums the UTF-8 lengths of the code points in the first u units. For "a" followed by U+1F600, u =
// 3 gives 1 + 4 = 5; u equal to the unit count is accepted and yields the full decoded length.
std::optional<int> utf16ToByte(std::string_view s, int u) {
    if (u < 0) return std::nullopt;
    auto units = toUtf16(s);
    if (static_cast<std::size_t>(u) > units.size()) return std::nullopt;
    int bytes = 0;
    eachCodePoint(units, 0, static_cast<std::size_t>(u),
                  [&](char32_t cp) { bytes += utf8Length(cp); });
    return bytes;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        // Tests the flag rather than cp, because a U+FFFD properly encoded in the text is valid.
        if (!d.valid) return false;
        i += static_cast<std::size_t>(d.length);
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (d.valid) {
            out.append(s.substr(i, static_cast<std::size_t>(d.length)));
        } else {
            // One rejected byte can become three here, so the result may outgrow the reserved
            // size.
            appendUtf8(out, kReplacement);
        }
        i += static_cast<std::size_t>(d.length);
    }
    return out;
}

namespace {

// Of the separators only the plain space passes. Others, such as U+00A0, fall to the default along
// with control, format, private-use and unassigned characters, and quote escapes them.
bool isPrintable(char32_t cp) {
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_CONNECTOR_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

// Writes exactly `digits` hex digits, highest first, padding with zeros: 0x1b with two digits
// takes shifts 4 and 0 and gives "1b".
void appendHex(std::string& out, std::uint32_t v, int digits) {
    static const char* hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (!d.valid) {
            // Escapes the original bytes instead of U+FFFD, so the log still shows what the text
            // held.
            for (int k = 0; k < d.length; ++k) {
                out += "\\x";
                appendHex(out, static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]), 2);
            }
            i += static_cast<std::size_t>(d.length);
            continue;
        }
        char32_t c = d.cp;
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\a': out += "\\a"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\v': out += "\\v"; break;
            default:
                if (isPrintable(c)) {
                    out.append(s.substr(i, static_cast<std::size_t>(d.length)));
                } else if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    appendHex(out, c, 2);
                } else if (c < 0x10000) {
                    out += "\\u";
                    appendHex(out, c, 4);
                } else {
                    out += "\\U";
                    appendHex(out, c, 8);
                }
        }
        i += static_cast<std::size_t>(d.length);
    }
    out.push_back('"');
    return out;
}

namespace {

// Needs most < s.size(), since s[most] is read; both callers return earlier otherwise. Backs up
// over continuation bytes: in "a" plus U+20AC with most = 2, s[2] is 0x82 and s[1] is 0xE2, so the
// cut is 1.
std::size_t clipAt(std::string_view s, std::size_t most) {
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::string clipped(std::string_view s, std::size_t most) {
    if (s.size() <= most) return std::string(s);
    return std::string(s.substr(0, clipAt(s, most))) + "...(" + std::to_string(s.size()) +
           " bytes)";
}

std::string quoteClipped(std::string_view s, std::size_t most) {
    if (s.size() <= most) return quote(s);
    // Cuts before quoting so that no escape is split. The limit therefore counts raw bytes, and
    // the quoted form can be longer.
    return quote(s.substr(0, clipAt(s, most))) + "...(" + std::to_string(s.size()) + " bytes)";
}

}  // namespace mivra::base
