#pragma once
// UTF-8 / UTF-16 arithmetic. Texts travel as UTF-8; positions exchanged with
// accessibility and text layout count UTF-16 code units. Invalid UTF-8 always
// decodes as U+FFFD (one per maximal ill-formed subsequence, the Unicode
// recommended practice), the same way in every function here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivra::base {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t cp;     // U+FFFD for ill-formed input
    int length;      // bytes consumed, >= 1
    bool valid;      // false when cp stands for ill-formed bytes
};

// Decodes the code point at byte offset `i` (< s.size()).
Decoded decodeAt(std::string_view s, std::size_t i);

void appendUtf8(std::string& out, char32_t cp);
int utf8Length(char32_t cp);

// Number of UTF-16 code units of `s`.
int utf16Len(std::string_view s);

// The text made of UTF-16 units [loc, loc+n). A surrogate cut off at either
// end becomes U+FFFD. nullopt when loc < 0, n < 0 or the range passes the end.
std::optional<std::string> utf16Slice(std::string_view s, int loc, int n);

// The UTF-8 byte offset of UTF-16 offset `u`, measured on the text as decoded
// (ill-formed bytes count as the three bytes of U+FFFD). nullopt when u < 0 or
// u is beyond the end.
std::optional<int> utf16ToByte(std::string_view s, int u);

// Whether `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Text with every ill-formed sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Double-quoted form with escapes for control characters, non-printable
// characters and ill-formed bytes (\xHH each), as the debug lines print text.
std::string quote(std::string_view s);
// At most the first `most` bytes of `s` (cut where a character starts),
// followed by "...(N bytes)" when `s` is longer: a log line stays a line.
std::string clipped(std::string_view s, std::size_t most = 1000);
// quote of the same beginning, with the same note.
std::string quoteClipped(std::string_view s, std::size_t most = 1000);

}  // namespace mivra::base
