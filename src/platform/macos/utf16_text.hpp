#pragma once
// Text as the macOS services hand it over: UTF-16 units (CFString, NSString,
// CFRange). The conversions are ours rather than Core Foundation's so that a
// lone surrogate in another application's value costs one U+FFFD instead of
// the whole value (CFStringGetCString refuses such a string outright), and so
// that they are tested here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"
#include "platform/bubble_panel.hpp"

namespace mivra::platform::macos {

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units);

// UTF-8 to UTF-16; nullopt when `text` is not well-formed UTF-8 (such a text
// is never handed to another application or drawn).
std::optional<std::u16string> utf16FromUtf8(std::string_view text);

// Whether `range` lies inside a text of `total` units (non-negative start and
// length, end at most `total`), as a CFRange sent to another application must.
bool rangeFits(const TextRange& range, std::int64_t total);

// Whether a highlight span can be drawn over a text of `total` units: inside
// it and not empty.
bool spanFits(const HighlightSpan& span, std::int64_t total);

// Where the caret goes after `range` was replaced by `text`: after the
// inserted text, in UTF-16 units.
std::int64_t caretAfterReplace(const TextRange& range, std::string_view text);

// The character whose box stands for the caret at `offset` of `units`: the
// one before it (both halves of a surrogate pair), or the first one at the
// start. nullopt for an empty text or an offset outside it.
std::optional<TextRange> caretProbe(std::u16string_view units, std::int64_t offset);

}  // namespace mivra::platform::macos
