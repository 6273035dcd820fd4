#pragma once
// The program's only window into other applications' text: what the focused
// text element holds and where it is, and writing a corrected text back into
// it. Written once over platform::Accessibility; every call queries the
// desktop afresh (no cached element, no observers; only application names
// are remembered, by the caller's AppNames), on the UI thread.
//
// Nothing here reports errors: failures collapse into empty results and a
// SkipReason, as the callers only need to know whether there is usable text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "platform/accessibility.hpp"

namespace mivra::ax {

// Why the focused element cannot be used.
enum class SkipReason : int {
    None = 0,
    Secure = 1,    // a password field
    NoText = 2,    // the application exposes no text for it
    NotText = 3,   // not a text input, or nothing focused
    Excluded = 4,  // an application the user asked to leave alone
};

// The reason as logged after "跳过:"; empty for None and unknown values.
std::string_view String(SkipReason reason);

// Frame of the focused element: global, origin at the primary display's
// top-left corner, y downward, (X, Y) its top-left corner; all 0 when unknown.
struct Rect {
    double X = 0, Y = 0, W = 0, H = 0;
    bool operator==(const Rect&) const = default;
};

// Selection in UTF-16 units of the element's value; Has false (and Loc, Len
// 0) when the element reported none.
struct Range {
    bool Has = false;
    std::int64_t Loc = 0;
    std::int64_t Len = 0;
    bool operator==(const Range&) const = default;
};

// What the focus poll reads often.
struct LightSnapshot {
    std::string text;       // the value, or the selected text when the value is empty
    std::string selection;  // the selected text
    std::string role;       // native role name of the element found, for debug lines
    std::string element;    // the element's identity (see platform::Element)
    bool web = false;       // page content: readable, not writable
    SkipReason reason = SkipReason::None;
    // Title of the focused element's application; filled only by the read
    // that takes an AppNames.
    std::string app;
    // The text before the caret, where the user types; nullopt when the
    // element gives no text (page content, a password field).
    std::optional<platform::CaretText> caret;
    // With reason NoText: the focus is on a surface the application draws
    // its text on without telling the accessibility service any of it.
    bool drawn = false;
};

// How much text before the caret a read takes at first: enough for the
// longest sentence the typed trigger accepts; a read widens further only
// when no sentence boundary is inside.
inline constexpr std::int64_t kCaretWindow = 512;

// Where a request's text came from, taken when the request is made: the
// element (kept in SourceElements under `handle`), its identity and
// application, and the text's range in the element's own offsets. Apply
// writes there or nowhere.
struct Source {
    std::uint64_t handle = 0;  // 0: no element kept
    std::string element;       // platform::Element::identity()
    std::string app;
    std::int64_t from = -1, to = -1;  // -1: unknown
};

// The elements requests came from, until their results were applied or
// replaced by newer ones. UI thread only (elements are platform handles).
class SourceElements {
  public:
    std::uint64_t keep(std::unique_ptr<platform::Element> element);
    // Hands the element over (Apply writes into it once); null when gone.
    std::unique_ptr<platform::Element> take(std::uint64_t handle);
    // Drops every element kept before `handle` (the bubble moved on).
    void dropBefore(std::uint64_t handle);
    std::size_t size() const { return kept_.size(); }

  private:
    // Enough for every request in the queues and the bubble's.
    static constexpr std::size_t kLimit = 40;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<platform::Element>>> kept_;
    std::uint64_t next_ = 1;
};

// What a trigger reads once.
struct ContextSnapshot {
    std::string app;  // title of the owning application element
    Rect frame;       // for page content: the pointer, 1 x 1
    Range selection;
    bool web = false;
    // Where the text the request is about sits on screen (same space as
    // frame): the asked range's characters, else the caret's box; all 0 when
    // the application gives nothing believable (empty, or outside frame).
    Rect text;
};

// How many elements (the focused one and its ancestors) the walks look at.
inline constexpr int kAncestorLimit = 16;

// Whether this process may use the accessibility service; never prompts.
bool Trusted(platform::Accessibility& ax);
// The same, asking the system to show its permission prompt when not
// trusted. Callers ignore the answer and re-check with Trusted later.
bool PromptTrust(platform::Accessibility& ax);

// The focused text element's text and selection. A password field yields
// reason Secure and nothing else: its value never leaves this function.
LightSnapshot ReadFocusedLight(platform::Accessibility& ax);

// Application names by application key (platform::Element::applicationKey),
// so that a poll learns the focused element's application without walking
// up to it each time. Owned by one poller; UI thread.
class AppNames {
  public:
    // The title of `element`'s application ("" when none is found within
    // kAppWalkLimit elements).
    std::string nameOf(const platform::Element& element);

  private:
    std::unordered_map<std::string, std::string> byKey_;
};

// How far up the application walk goes: page content sits deeper below its
// application than the text walks need to look.
inline constexpr int kAppWalkLimit = 64;

// ReadFocusedLight for a poller that leaves some applications alone: the
// focused element's application is found first, and when `excluded` says so
// for its name nothing else is read (reason Excluded, only `app` set).
LightSnapshot ReadFocusedLight(platform::Accessibility& ax, AppNames& names,
                               const std::function<bool(std::string_view app)>& excluded);

// The title of the first Application element from `start` upward, as far
// as kAppWalkLimit elements; "" when none.
std::string ApplicationOf(const platform::Element& start);

// The focused element's nearest text field or area (as the readers find
// it; never page content); null when there is none.
std::unique_ptr<platform::Element> FocusedTextElement(platform::Accessibility& ax);

// The application of the focused element, text or not; "" when nothing is
// focused. Reads no text.
std::string FocusedAppName(platform::Accessibility& ax, AppNames& names);
// The light snapshot from the end of the value only: `text` is the value's
// last characters, from at least `window` back and further when needed until
// they hold what ExtractSentence would cut from the whole value (or more than
// a sentence within `window` can be). The selection is read only with
// `withSelection` (else it stays empty).
struct TailSnapshot : LightSnapshot {
    std::int64_t length = 0;  // the whole value's length, in the backend's measure
    bool whole = true;        // text is the whole value
};
TailSnapshot ReadFocusedTail(platform::Accessibility& ax, std::int64_t window, bool withSelection);
// ReadFocusedTail (with the selection) for a poller that leaves some
// applications alone, as ReadFocusedLight does: an application `excluded`
// accepts is read no further than its name, which `app` holds either way.
TailSnapshot ReadFocusedTail(platform::Accessibility& ax, std::int64_t window, AppNames& names,
                             const std::function<bool(std::string_view app)>& excluded);

// Application name, frame, selection range and web flag of the focused text
// element; all empty when there is none. `about` is the range (UTF-16 units
// of the element's value) of the text the request is about, for the text
// rectangle; without it the selection is used when there is one.
ContextSnapshot ReadFocusedContext(platform::Accessibility& ax,
                                   std::optional<Range> about = std::nullopt);

// What a trigger reads when it makes a request: the context, and where the
// text came from, with the element kept in `keep`. `at` is the text's range
// in the element's own offsets (else the selection's is taken); the bubble
// is placed beside it. `expected` is the identity of the element the
// trigger read (empty: any): when the focus moved on in between, nothing is
// kept and `source.handle` stays 0.
struct RequestContext {
    ContextSnapshot ctx;
    Source source;
};
RequestContext ReadRequestContext(platform::Accessibility& ax, SourceElements& keep,
                                  std::optional<std::pair<std::int64_t, std::int64_t>> at,
                                  std::string_view expected = {});

// The sentence the user just finished at the caret: the one that ends at,
// or just before, the caret (white space between them), as ExtractSentence
// cuts it, with its range in the element's own offsets.
struct CaretSentence {
    std::string text;
    std::int64_t from = 0, to = 0;
};
std::optional<CaretSentence> SentenceAtCaret(const platform::CaretText& caret);

// The pointer in global top-left coordinates; (0, 0) when unknown.
struct MousePosition {
    double x = 0, y = 0;
};
MousePosition MousePos(platform::Accessibility& ax);

// How long a write that left the value unchanged is read again before it
// counts as not done.
inline constexpr base::Duration kWriteSettle = std::chrono::milliseconds(300);

}  // namespace mivra::ax
