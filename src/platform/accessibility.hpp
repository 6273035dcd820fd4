#pragma once
// Reading and writing other applications' UI elements through the desktop's
// accessibility service. Backends map their native roles onto the small
// portable vocabulary below and keep the native name for debug lines; all
// policy (which ancestor counts, the secure-field rule, write-back search)
// is in ax/, written once over this interface.
//
// Threads: UI thread only. Every call is a synchronous request to the other
// application and may block for as long as the platform's own timeout.
//
// Positions: text ranges count UTF-16 code units of the element's value (a
// character outside the Basic Multilingual Plane counts 2); backends whose
// service counts code points convert at their edge. Frames and the pointer
// are global, origin at the primary display's top-left corner, y downward,
// in points; (x, y) of a frame is the element's top-left corner.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/geometry.hpp"

namespace mivra::platform {

enum class Role {
    None,             // no role could be read
    Other,            // a role outside this vocabulary
    TextField,        // single-line editable text
    TextArea,         // multi-line editable text
    SecureTextField,  // a password field (see Element::subrole)
    WebArea,          // the content of a web page or document view
    Application,      // the top element of an application
    Canvas,           // a surface the application draws on itself (a document canvas)
};

// The end of an element's value: enough to judge what was typed last without
// copying a whole document on every look.
struct TextTail {
    // The value's length in the backend's own measure (what its service
    // counts); only compared with earlier answers of the same element.
    std::int64_t length = 0;
    std::string text;    // the last characters of the value (UTF-8)
    bool whole = false;  // `text` is the entire value
};

// What the accessibility service reported since it was last asked. Times
// are on the steady clock, when the report was received.
struct Changes {
    bool text = false;       // a text was inserted or deleted
    bool selection = false;  // a selection changed
    bool caret = false;      // a caret moved
    bool focus = false;      // the focus or the active window changed
    std::chrono::steady_clock::time_point textAt{};
    std::chrono::steady_clock::time_point selectionAt{};
    // The element (Element::identity) the latest text change was reported
    // from; empty when unknown.
    std::string textSource;
    bool any() const { return text || selection || caret || focus; }
};

struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const TextRange&) const = default;
};

// What an element's own offsets count: its accessibility service's measure
// (GTK and Chromium count characters, Qt and macOS UTF-16 units). Offsets
// in this measure are handed to the service as they are, so reads and edits
// by them cost what the text they touch costs, not what the document does.
enum class TextUnit { CodePoints, Utf16 };

// The text just before the caret, in the element's own offsets.
struct CaretText {
    std::int64_t length = 0;  // the whole value's length
    std::int64_t caret = 0;   // the caret (the end of a selection)
    std::int64_t from = 0;    // where `text` starts; `text` ends at the caret
    std::string text;         // UTF-8
    TextUnit unit = TextUnit::Utf16;
    bool operator==(const CaretText&) const = default;
};

// How many offsets of `unit` the UTF-8 text `s` takes.
std::int64_t unitsOf(std::string_view s, TextUnit unit);

// One UI element of another application. The object owns its native handle
// and releases it when destroyed; it may be destroyed in any order relative
// to other elements. It stays safe to call after the element disappeared from
// the other application: reads then fail (nullopt, Role::None) and writes
// return false. Elements must not outlive the Accessibility that made them.
class Element {
  public:
    virtual ~Element() = default;

    // Portable role; Role::None when none can be read.
    virtual Role role() const = 0;
    // Portable subrole. A password field reports role TextField with subrole
    // SecureTextField (as macOS does); a backend whose native role already
    // names a password field reports both as SecureTextField or maps it so.
    // Role::None when there is none.
    virtual Role subrole() const = 0;
    // The native role name, for debug lines only ("AXTextField", "entry", ...);
    // empty when none.
    virtual std::string rawRole() const = 0;

    // The element's text (UTF-8). nullopt when the element has no value or it
    // cannot be read; an empty value is "" (not nullopt).
    virtual std::optional<std::string> value() const = 0;
    // The selected text; nullopt when the element reports none.
    virtual std::optional<std::string> selectedText() const = 0;
    // The title (used for the application element's name); nullopt when none.
    virtual std::optional<std::string> title() const = 0;
    // The selection in UTF-16 units of value(); nullopt when not reported.
    virtual std::optional<TextRange> selectedRange() const = 0;
    // Frame in global top-left coordinates; nullopt when position or size
    // cannot both be read.
    virtual std::optional<Rect> frame() const = 0;
    // Screen rectangle (global top-left) of the characters in `range` of
    // value(); for an empty range, the caret's box at that offset (the
    // character before it, or the one after it at the start of the text).
    // nullopt when the application cannot say. What comes back is the
    // application's word, unchecked: it may be empty, stale or elsewhere.
    virtual std::optional<Rect> textBounds(TextRange range) const {
        (void)range;
        return std::nullopt;
    }

    // Names the object in the other application, the same for every read of
    // it while it lives; empty when the backend cannot tell objects apart.
    virtual std::string identity() const { return {}; }
    // The value's length and its last `maxChars` characters or so (the
    // backend may give a few more or, for units it cannot split, fewer);
    // nullopt when value() would be. The default reads the whole value.
    virtual std::optional<TextTail> valueTail(std::int64_t maxChars) const {
        auto all = value();
        if (!all) return std::nullopt;
        TextTail out;
        out.length = static_cast<std::int64_t>(all->size());
        std::size_t start = all->size();
        for (std::int64_t n = 0; start > 0 && n < maxChars; ++n) {
            --start;
            while (start > 0 && (static_cast<unsigned char>((*all)[start]) & 0xC0) == 0x80) --start;
        }
        out.whole = start == 0;
        out.text = all->substr(start);
        return out;
    }

    // The parent element; nullptr at the top or when it cannot be read.
    virtual std::unique_ptr<Element> parent() const = 0;

    // A key for the application the element belongs to: the same for all of
    // its elements, never given to another application while this process
    // runs, and known without asking the application. Lets the reader
    // remember an application's name instead of walking up to it on every
    // poll. "" when the backend has none (the name is then looked up).
    virtual std::string applicationKey() const { return {}; }

    // Replaces the whole value. false when the application refuses or the
    // text cannot be handed over; the value is then unchanged as far as the
    // backend can tell. Success is what the platform reports, not a re-read:
    // some applications acknowledge writes they never carry out, so callers
    // read the value back.
    virtual bool setValue(std::string_view text) = 0;
    // Replaces only `range` of the value by `text`, the way typing would, so
    // the rest of the value keeps its formatting and the application's undo
    // history holds one edit. false when the application offers no such
    // edit or refuses it; as with setValue, true is only the platform's word.
    virtual bool replaceRange(TextRange range, std::string_view text) = 0;
    // Sets the selection (length 0 places the caret). false when refused.
    virtual bool setSelectedRange(TextRange range) = 0;

    // --- the same in the element's own offsets (see TextUnit) ---
    // The defaults convert from the UTF-16 operations above over the whole
    // value; a backend whose service counts otherwise overrides them with
    // reads of just the text asked for.

    // What this element's offsets count.
    virtual TextUnit textUnit() const { return TextUnit::Utf16; }
    // The value's length; nullopt when value() would be.
    virtual std::optional<std::int64_t> textLength() const;
    // The caret and up to `maxChars` characters before it (the backend may
    // give a few more). Without a reported caret, the end of the value.
    virtual std::optional<CaretText> textBeforeCaret(std::int64_t maxChars) const;
    // The text of [from, to), clamped to the value; nullopt when it cannot
    // be read or from > to.
    virtual std::optional<std::string> textAt(std::int64_t from, std::int64_t to) const;
    // The selection as [start, end) (start == end: the caret); nullopt when
    // neither is reported.
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> selectionAt() const;
    // replaceRange and setSelectedRange by these offsets.
    virtual bool editAt(std::int64_t from, std::int64_t to, std::string_view text);
    virtual bool selectAt(std::int64_t from, std::int64_t to);
    // textBounds by these offsets.
    virtual std::optional<Rect> boundsAt(std::int64_t from, std::int64_t to) const;
};

class Accessibility {
  public:
    virtual ~Accessibility() = default;

    // Whether this process may use the accessibility service. With prompt,
    // also asks the system to show its permission prompt when not trusted
    // (the answer comes later; this call never waits for the user).
    virtual bool isTrusted(bool prompt) = 0;

    // The element that has the keyboard focus system-wide; nullptr when there
    // is none, it cannot be read, or the process is not trusted.
    virtual std::unique_ptr<Element> focusedElement() = 0;

    // The pointer position in global top-left coordinates; nullopt when it
    // cannot be read.
    virtual std::optional<Point> pointerPosition() = 0;

    // Asks the service to tell this process about focus, text, caret and
    // selection changes (see takeChanges); whether it will. Without it
    // callers look again at intervals. Asking costs the other applications
    // something (they send more events), so only a reader that uses the
    // reports asks.
    virtual bool watchChanges() { return false; }
    // The changes reported since the last call; clears them. The reports
    // arrive while the shell pumps the native run loop.
    virtual Changes takeChanges() { return {}; }
    // Whether the service can be asked now: false from the moment its
    // connection is gone, before any read notices it. Nothing reports its
    // return, so a reader looks again at intervals meanwhile.
    virtual bool reachable() const { return true; }
};

}  // namespace mivra::platform
