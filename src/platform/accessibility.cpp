/*
 * Answers questions about an element's text in its own offsets by way of the UTF-16 operations a
 * backend supplies. Reads fetch the whole value, turn offsets into byte positions through byteAt
 * and cut the UTF-8 there. Edits, selections and bounds only turn [from, to) into location and
 * length and pass them on.
 */
#include "platform/accessibility.hpp"

#include <algorithm>

#include "base/utf.hpp"

namespace mivra::platform {

std::int64_t unitsOf(std::string_view s, TextUnit unit) {
    if (unit == TextUnit::Utf16) return base::utf16Len(s);
    std::int64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n)
        i += static_cast<std::size_t>(base::decodeAt(s, i).length);
    return n;
}

namespace {

// Byte offset of UTF-16 offset `u` in `value`, clamped to its ends.
std::size_t byteAt(std::string_view value, std::int64_t u) {
    // Offsets outside the value land on its nearest end, so callers can cut without a range check
    // of their own.
    if (u <= 0) return 0;
    const std::int64_t total = base::utf16Len(value);
    if (u >= total) return value.size();
    auto b = base::utf16ToByte(value, static_cast<int>(u));
    return b ? static_cast<std::size_t>(*b) : value.size();
}

}  // namespace

std::optional<std::int64_t> Element::textLength() const {
    auto v = value();
    if (!v) return std::nullopt;
    return base::utf16Len(*v);
}

std::optional<CaretText> Element::textBeforeCaret(std::int64_t maxChars) const {
    auto v = value();
    if (!v) return std::nullopt;
    CaretText out;
    out.length = base::utf16Len(*v);
    out.caret = out.length;
    if (auto sel = selectedRange()) {
        // The value and the selection are read separately and may disagree, so the caret is held
        // within the length just measured.
        out.caret = std::clamp<std::int64_t>(sel->location + sel->length, 0, out.length);
    }
    const std::size_t end = byteAt(*v, out.caret);
    std::size_t start = end;
    // Each pass steps back one whole character, skipping continuation bytes. With "añb", the caret
    // at 3 and maxChars 2, start goes from byte 4 to 3 to 1, giving "ñb" and from = 1.
    for (std::int64_t n = 0; start > 0 && n < maxChars; ++n) {
        --start;
        while (start > 0 && (static_cast<unsigned char>((*v)[start]) & 0xC0) == 0x80) --start;
    }
    out.text = v->substr(start, end - start);
    out.from = out.caret - base::utf16Len(out.text);
    return out;
}

std::optional<std::string> Element::textAt(std::int64_t from, std::int64_t to) const {
    if (from < 0 || to < from) return std::nullopt;
    auto v = value();
    if (!v) return std::nullopt;
    const std::size_t a = byteAt(*v, from), b = byteAt(*v, to);
    return v->substr(a, b - a);
}

std::optional<std::pair<std::int64_t, std::int64_t>> Element::selectionAt() const {
    auto sel = selectedRange();
    if (!sel) return std::nullopt;
    return std::pair{sel->location, sel->location + sel->length};
}

bool Element::editAt(std::int64_t from, std::int64_t to, std::string_view text) {
    if (from < 0 || to < from) return false;
    return replaceRange({from, to - from}, text);
}

bool Element::selectAt(std::int64_t from, std::int64_t to) {
    if (from < 0 || to < from) return false;
    return setSelectedRange({from, to - from});
}

std::optional<Rect> Element::boundsAt(std::int64_t from, std::int64_t to) const {
    if (from < 0 || to < from) return std::nullopt;
    return textBounds({from, to - from});
}

}  // namespace mivra::platform
