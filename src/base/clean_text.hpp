#pragma once
// A model's answer made fit for the bubble, the clipboard and the user's
// field. The model is asked for plain text but nothing stops it from sending
// terminal colours, stray NULs or direction overrides; what the user sees and
// what Apply writes must be the same harmless text.
#include <string>
#include <string_view>

namespace mivra::base {

enum class LineBreaks {
    // A rewrite of `source`: it may break lines only where `source` did, so
    // that a one-line field never receives a second line.
    likeSource,
    // Prose about `source` (an explanation): its paragraphs stay.
    keep,
};

// `text` without control characters (C0 but tab and line feed, DEL, C1),
// without ANSI/VT escape sequences (removed whole, parameters included), and
// without bidirectional controls `source` does not contain itself. Ill-formed
// UTF-8 becomes U+FFFD. Kept line breaks are "\n" (CR dropped). When line
// breaks are not kept, each run of them becomes one space, or nothing next to
// an existing space or at either end of the text. Nothing else is touched.
std::string cleanModelText(std::string_view text, std::string_view source,
                           LineBreaks breaks = LineBreaks::likeSource);

}  // namespace mivra::base
