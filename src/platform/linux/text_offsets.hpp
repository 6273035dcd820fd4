#pragma once
// AT-SPI counts characters (code points); the program counts UTF-16 units.
// These convert between the two on the element's current text.
#include <cstdint>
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

}  // namespace mivra::platform::linux_desktop
