#pragma once
// Turning light snapshots of the focused element, and clipboard changes, into
// correction requests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/model.hpp"
#include "appkit/shell.hpp"
#include "base/bounded_queue.hpp"
#include "base/clock.hpp"
#include "langdet/langdet.hpp"
#include "platform/accessibility.hpp"

namespace mivra::app {

using RequestQueue = base::BoundedQueue<correction>;
using SeenSet = std::unordered_set<std::string>;

// Duplicate suppression empties itself once it would hold more than this.
inline constexpr std::size_t kSeenLimit = 200;

struct pollState {
    std::string lastText;
    std::string lastElement;
    std::int64_t lastLength = -1;  // with a tail read: the whole value's length
    bool lastReadWasTail() const { return lastLength >= 0; }
    base::Instant textChangedAt{};
    bool textPending = false;
    std::string lastSelection;
    base::Instant selectionChangedAt{};
    bool selectionPending = false;
    ax::SkipReason lastSkip = ax::SkipReason::None;
    // Selections the program made itself (the source it selected for a
    // paste, the text it wrote); ignored until the user selects something
    // else.
    std::vector<std::string> ownSelections;
    // The text an Apply replaced, for a while after it: an undo brings it
    // back, selected again (browsers) or as text at the caret, and the user
    // who took the correction back does not want it sent once more.
    std::string undoable;
    base::Instant undoableUntil{};
};

// How long after an Apply the text it replaced is taken as brought back by
// an undo rather than written anew.
inline constexpr base::Duration kUndoWindow = std::chrono::seconds(60);

struct PollInput {
    std::string text;
    std::string selection;
    std::string role;
    bool isWeb = false;
    ax::SkipReason skip = ax::SkipReason::None;
    std::string element;  // identity of the element read; empty when unknown
    // With a tail read: `text` is the value's end (all of it unless
    // `partial`) and `length` the whole value's.
    std::int64_t length = -1;
    bool partial = false;
    // The text before the caret: the typed trigger judges the sentence the
    // user finished there, wherever in the document that is.
    std::optional<platform::CaretText> caret;
    // When the change behind a new text or selection was reported, if it
    // was; otherwise a change counts from the poll that sees it.
    std::optional<base::Instant> textChangedAt;
    std::optional<base::Instant> selectionChangedAt;
    // The text change behind `textChangedAt` was reported by this very
    // element: its text is being typed, even when it is read for the first
    // time (a paragraph that Return just made).
    bool textChangedHere = false;
};

struct PollSettings {
    base::Duration typedDebounce{};
    langdet::Limits typedLimits;
    langdet::Limits selectionLimits;
    langdet::Limits webLimits;
    base::Duration selectionDebounce{};
    bool typedOn = true;
    bool selectionOn = true;
};

// Takes what the field shows in `in` as already seen: nothing in it is
// news to either trigger.
void prime(const PollInput& in, pollState& st);

// Advances both trigger machines by one poll at `now`; reads the full focus
// context through `ax` only when a request is made.
// Requests carry the element they came from, kept in `sources`.
void poll(const PollInput& in, const PollSettings& s, SeenSet& seen, RequestQueue& requests,
          pollState& st, base::Instant now, platform::Accessibility& ax,
          ax::SourceElements& sources);

struct Judged {
    std::string sentence;
    bool ok = false;
};
Judged judge(std::string_view text, const langdet::Limits& lim, SeenSet& seen);

bool judgeText(std::string_view s, bool typed, const langdet::Limits& lim, SeenSet& seen,
               bool skipDuplicateCheck);

// Never blocks; a full queue drops the request silently.
void submit(RequestQueue& requests, correction c);

// At most 80 code points, then "…".
std::string dbgClip(std::string_view s);

// The clipboard trigger: one check of the change count.
void pollClipboard(std::int64_t& lastCount, const langdet::Limits& lim, RequestQueue& requests,
                   appkit::ShellServices& shell, platform::Accessibility& ax);

}  // namespace mivra::app
