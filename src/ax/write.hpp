#pragma once
// Writing a result back where its request came from: the element the text
// was read from, at the range it was read at. The element focused at the
// moment of the click is only a hint; searching for the text is a local
// last resort around the remembered range, never across the document and
// never in another element. UI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ax/ax.hpp"
#include "base/clock.hpp"
#include "platform/accessibility.hpp"

namespace mivra::ax {

// Where the remembered element of a request stands now.
struct Target {
    bool alive = false;            // it still answers
    bool focused = false;          // it is the focused text element
    bool focusInOtherApp = false;  // the focus is in another application
};
Target FindTarget(platform::Accessibility& ax, const platform::Element* element,
                  const Source& source);

// The bytes `source` and `replacement` share at their start and end, cut on
// character boundaries: editing only what lies between leaves the words
// around it, and their formatting, untouched.
struct SharedEnds {
    std::size_t head = 0, tail = 0;
};
SharedEnds sharedEnds(std::string_view source, std::string_view replacement);

// An edit that turns the source text into its replacement, in the
// element's own offsets.
struct Change {
    std::int64_t from = 0, to = 0;          // the source text now
    std::int64_t partFrom = 0, partTo = 0;  // the part of it that changes
    std::string oldPart, newPart;
    std::string replacement;
    std::int64_t delta = 0;  // how much longer the value becomes
    platform::TextUnit unit = platform::TextUnit::Utf16;
};

// How far around the remembered range the source text is looked for when
// it is not there any more (the user typed before it).
std::int64_t searchReach(std::int64_t sourceLength);

// Where `source` is now: at [from, to) when the element still reads it
// there, else the copy nearest to `from` within searchReach of the range.
// nullopt when it is in neither place (edited, or the range is unknown).
std::optional<Change> PlanChange(const platform::Element& element, std::string_view source,
                                 std::string_view replacement, std::int64_t from, std::int64_t to);

// Whether the element reads as the change made it: the replacement at its
// place and the value `change.delta` longer than `lengthBefore`.
bool ShowsChange(const platform::Element& element, const Change& change, std::int64_t lengthBefore);
// Whether it still reads as before the change.
bool ShowsSource(const platform::Element& element, const Change& change, std::int64_t lengthBefore,
                 std::string_view source);

// Where a caret at `caret` before the change stands after it: behind the
// replacement when it was behind the source, unmoved before it.
std::int64_t MapCaret(std::int64_t caret, const Change& change);

// Edits just the changed part in place and reads it back, for `settle` at
// most. A write that left the element neither changed nor as it was is
// taken back. true once the element shows the change.
bool WriteChange(platform::Element& element, const Change& change, std::int64_t lengthBefore,
                 std::string_view source, base::Duration settle);

}  // namespace mivra::ax
