#pragma once
// One object of another application, read and written over AT-SPI2
// (libatspi). The Element interface counts UTF-16 units; each application's
// own unit is worked out per element (unitOf).
#include <atspi/atspi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/accessibility.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/text_offsets.hpp"

namespace mivra::platform::linux_desktop {

// Every call into another application waits at most this long, so a hung
// application costs the main loop a bounded pause, not a freeze.
inline constexpr int kCallTimeoutMs = 750;
inline constexpr int kStartupTimeoutMs = 1500;

class AtspiElement final : public Element {
  public:
    // `host`, when given, is the rich editor `acc` was resolved from.
    // `session` places the extents (null: they are global as reported).
    explicit AtspiElement(AtspiAccessible* acc, SessionLayer* session,
                          AtspiAccessible* host = nullptr);
    ~AtspiElement() override;

    Role role() const override;
    Role subrole() const override;
    std::string rawRole() const override;
    std::optional<std::string> value() const override;
    std::optional<std::string> selectedText() const override;
    std::optional<std::string> title() const override;
    std::optional<TextRange> selectedRange() const override;
    std::optional<TextTail> valueTail(std::int64_t maxChars) const override;
    std::optional<Rect> frame() const override;
    std::optional<Rect> textBounds(TextRange range) const override;
    std::string identity() const override;
    std::unique_ptr<Element> parent() const override;
    std::string applicationKey() const override;

    // The same in the application's own offsets, read and written without
    // converting over the whole text.
    TextUnit textUnit() const override;
    std::optional<std::int64_t> textLength() const override;
    std::optional<CaretText> textBeforeCaret(std::int64_t maxChars) const override;
    std::optional<std::string> textAt(std::int64_t from, std::int64_t to) const override;
    std::optional<std::pair<std::int64_t, std::int64_t>> selectionAt() const override;
    std::optional<Rect> boundsAt(std::int64_t from, std::int64_t to) const override;

    // Writes. The UTF-16 ones convert and hand over to the native ones.
    bool setValue(std::string_view text) override;
    bool setSelectedRange(TextRange range) override;
    bool replaceRange(TextRange range, std::string_view text) override;
    bool selectAt(std::int64_t from, std::int64_t to) override;
    bool editAt(std::int64_t from, std::int64_t to, std::string_view text) override;

  private:
    // One measurement of characters [start, end) in `coords`, before
    // placement; `withHeight` gives a box without height its line's.
    std::optional<Rect> measureRange(
        AtspiText* text, gint start, gint end, AtspiCoordType coords, bool qt,
        const std::function<std::optional<Rect>(std::optional<Rect>, gint)>& withHeight) const;
    // Reads role and states once; both hold for the short life of an element.
    void load() const;
    // Any failed call marks the element dead: the application is gone or
    // not answering, and every further call would wait out the timeout too.
    bool check(GError* err) const;
    AtspiText* textIface() const;
    std::optional<std::string> fullText(AtspiText* text) const;
    // The text interface when its text may be read (never a password
    // field's); a new reference or null.
    AtspiText* readableText() const;
    std::optional<gint> characterCount(AtspiText* text) const;
    // The text of [from, to); "" for an empty range.
    std::optional<std::string> textBetween(AtspiText* text, gint from, gint to) const;

    // What the application's offsets count, decided once per element from
    // its own character count: GTK counts code points, Qt 5 UTF-16 units.
    // Without a character above U+FFFF both agree and either will do.
    // `all` is the text as fullText() read it, when the caller has it.
    OffsetUnit unitOf(AtspiText* text, const std::string* all = nullptr) const;
    // `range` (UTF-16 units of the value) in the application's offsets, read
    // from the whole text. A range cutting through a surrogate pair widens to
    // the whole character. nullopt when the text cannot be read.
    std::optional<std::pair<gint, gint>> toNative(TextRange range) const;
    // The unit offsets count in `piece`, read from a range `span` offsets long.
    TextUnit unitOfPiece(std::string_view piece, std::int64_t span) const;

    // "" when nothing is selected; nullopt when it cannot be read.
    std::optional<std::string> ownSelection(AtspiText* text) const;
    // The selected text below `root`, each character once, in document
    // order. An object's text stands for its children through U+FFFC
    // placeholders, so only the children behind selected placeholders are
    // entered; children that are not behind one (Chromium's inline text
    // boxes) repeat their parent's text and are left alone.
    std::string selectionBelow(AtspiAccessible* root) const;
    struct SelectionWalk;

    bool select(AtspiText* text, gint start, gint end) const;
    bool selectionIs(AtspiText* text, gint start, gint end) const;

    // Where this element's extents are measured from, asked of the session
    // once per element (the window does not change under a bubble).
    Placement placement(AtspiComponent* comp) const;
    // The top-level window holding this element, as its application reports
    // it in window coordinates: see ClientFrame.
    ClientFrame clientFrame() const;
    static AtspiCoordType coordsFor(const Placement& at);
    static Rect moved(Rect r, const Placement& at);

    AtspiAccessible* acc_;
    AtspiAccessible* host_;
    SessionLayer* session_;
    mutable std::optional<Placement> placement_;
    mutable bool loaded_ = false;
    mutable bool dead_ = false;
    mutable bool editable_ = false;
    mutable Role role_ = Role::None;
    mutable std::optional<OffsetUnit> unit_;
};

// Browsers hold a rich editor's paragraphs as embedded objects of the
// editing host, and the caret and the typed text live in one of them. Walks
// down from `host` along the placeholders at the caret to the block object
// that really holds it; a new reference, or null when `host` holds it
// itself. Inline objects (a link) are not entered: the sentence around the
// caret belongs to the paragraph.
AtspiAccessible* caretHolder(AtspiAccessible* host);

// GTK 4 marks only a window's frame "showing", reports no focus changes and
// answers extents in window coordinates only.
bool IsGtk4(AtspiAccessible* acc);
// What AtspiElement::identity() says of `acc`.
std::string ObjectIdentity(AtspiAccessible* acc);

// The toolkit of `acc`'s application ("GTK", "Gecko", "Qt", ...); g_free it.
gchar* ToolkitName(AtspiAccessible* acc);

}  // namespace mivra::platform::linux_desktop
