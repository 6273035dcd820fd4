#pragma once
// AT-SPI offsets count characters (code points) in most toolkits; the
// program counts UTF-16 units. These convert between the two on the
// element's current text, and tell which unit an application uses.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mivra::platform::linux_desktop {

// UTF-16 units taken by the first `chars` characters of `text`. Characters
// past the end count one unit each, so an offset the service reports for a
// text that changed meanwhile still maps somewhere sensible.
std::int64_t charsToUtf16(std::string_view text, std::int64_t chars);

enum class SurrogateSide { Before, After };

// Character offset of UTF-16 offset `units` in `text`. An offset inside a
// surrogate pair lands before or after that character as asked; offsets past
// the end continue one character per unit.
std::int64_t utf16ToChars(std::string_view text, std::int64_t units, SurrogateSide side);

// Whether `text` holds a character outside the Basic Multilingual Plane.
bool hasAstral(std::string_view text);

// What an application's offsets count. GTK and Chromium count characters;
// Qt 5 counts UTF-16 units.
enum class OffsetUnit { CodePoints, Utf16 };

// The unit of an application that reported `count` as its character count
// and handed out `text` for offsets 0 to `count`. nullopt while it cannot be
// told: without a character above U+FFFF both units agree (and either
// serves), and a count that fits neither belongs to a text that changed
// in between.
std::optional<OffsetUnit> offsetUnit(std::string_view text, std::int64_t count);

}  // namespace mivra::platform::linux_desktop
