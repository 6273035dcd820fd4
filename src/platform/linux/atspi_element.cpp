#include "platform/linux/atspi_element.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "base/utf.hpp"
#include "platform/linux/text_offsets.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// An element whose box its application has not laid out yet is asked again
// this often, this long apart (measured: Firefox answers after one pause).
constexpr int kUnplacedRetries = 5;
// How long a call that gets no answer from a known-silent handler is waited
// on.
constexpr int kSilentReplyMs = 150;
constexpr gulong kUnplacedRetryPause = 10 * 1000;  // microseconds
// A little over one refresh of a 60 Hz application.
constexpr gulong kLayoutSettlePause = 20 * 1000;  // microseconds
// Bound for walks over another application's tree.
constexpr int kMaxWebNodes = 400;
// How long a selection just placed is read again before it counts as not
// placed.
constexpr auto kSelectionSettle = std::chrono::milliseconds(500);

template <typename T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* ptr) : p(ptr) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct GFreeString {
    gchar* p = nullptr;
    ~GFreeString() { g_free(p); }
};

// The whole text of `text`; nullopt when it cannot be read.
std::optional<std::string> wholeText(AtspiText* text) {
    GError* err = nullptr;
    gint count = atspi_text_get_character_count(text, &err);
    if (err || count < 0) {
        g_clear_error(&err);
        return std::nullopt;
    }
    if (count == 0) return std::string();
    gchar* s = atspi_text_get_text(text, 0, count, &err);
    if (err || !s) {
        g_clear_error(&err);
        g_free(s);
        return std::nullopt;
    }
    std::string out = s;
    g_free(s);
    return out;
}

// Selection `i` of `text` as an ordered [start, end) in the object's own
// offsets; nullopt (with `err` set when a call failed) when there is none.
//
// Some objects count characters everywhere except in the selection they
// report: past a character above U+FFFF the offsets come out as if the
// characters were UTF-16 units turned into characters once more, one short
// per such character (Chromium does this; its caret and the offsets it
// takes are right). Reading the text there would hand out a different
// piece than the one selected, and a paste over it would land elsewhere.
// The caret stands at one end of a selection: when it matches neither
// reported end but one end mapped back, the mapped-back range is the one
// the user sees.
std::optional<std::pair<gint, gint>> readSelection(AtspiText* text, gint i, GError** err) {
    AtspiRange* r = atspi_text_get_selection(text, i, err);
    if (*err || !r) {
        g_free(r);
        return std::nullopt;
    }
    gint a = std::min(r->start_offset, r->end_offset);
    gint b = std::max(r->start_offset, r->end_offset);
    g_free(r);
    if (a >= b) return std::pair{a, b};
    GError* caretErr = nullptr;
    gint caret = atspi_text_get_caret_offset(text, &caretErr);
    if (caretErr) {
        g_error_free(caretErr);
        return std::pair{a, b};
    }
    if (caret == a || caret == b) return std::pair{a, b};
    auto all = wholeText(text);
    if (!all || !hasAstral(*all)) return std::pair{a, b};
    const auto ma = gint(charsToUtf16(*all, a));
    const auto mb = gint(charsToUtf16(*all, b));
    if (caret == ma || caret == mb) return std::pair{ma, mb};
    return std::pair{a, b};
}

// The placeholder an object's text holds for each embedded child object.
constexpr std::string_view kEmbedded = "\xEF\xBF\xBC";

// The object behind the link at character `offset`; a new reference or null.
AtspiAccessible* linkedObject(AtspiHypertext* hyper, gint offset) {
    if (offset < 0) return nullptr;
    GError* err = nullptr;
    gint index = atspi_hypertext_get_link_index(hyper, offset, &err);
    if (err || index < 0) {
        g_clear_error(&err);
        return nullptr;
    }
    AtspiHyperlink* link = atspi_hypertext_get_link(hyper, index, &err);
    if (err || !link) {
        g_clear_error(&err);
        if (link) g_object_unref(link);
        return nullptr;
    }
    AtspiAccessible* object = atspi_hyperlink_get_object(link, 0, &err);
    g_clear_error(&err);
    g_object_unref(link);
    return object;
}

// Whether an embedded object starts a line of its own (a paragraph, a list
// item) rather than flowing inside its parent's line (a link, an image).
// Browsers name the CSS display; other toolkits are judged by role.
bool isBlock(AtspiAccessible* acc) {
    GError* err = nullptr;
    GHashTable* attrs = atspi_accessible_get_attributes(acc, &err);
    g_clear_error(&err);
    if (attrs) {
        const auto* display = static_cast<const char*>(g_hash_table_lookup(attrs, "display"));
        std::optional<bool> block;
        if (display) block = !g_str_has_prefix(display, "inline");
        g_hash_table_unref(attrs);
        if (block) return *block;
    }
    AtspiRole role = atspi_accessible_get_role(acc, &err);
    g_clear_error(&err);
    switch (role) {
        case ATSPI_ROLE_LINK:
        case ATSPI_ROLE_IMAGE:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_TEXT:
            return false;
        default:
            return true;
    }
}

bool hasText(AtspiAccessible* acc) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(acc));
    return bool(text);
}

// -1 when the object does not hold the caret (or has no text).
gint caretOffset(AtspiAccessible* acc) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(acc));
    if (!text) return -1;
    GError* err = nullptr;
    gint caret = atspi_text_get_caret_offset(text.get(), &err);
    if (err) {
        g_error_free(err);
        return -1;
    }
    return caret;
}

// Screen box of the character at `offset`; nullopt when the service has none.
std::optional<Rect> characterBox(AtspiText* text, gint offset,
                                 AtspiCoordType coords = ATSPI_COORD_TYPE_SCREEN) {
    GError* err = nullptr;
    AtspiRect* r = atspi_text_get_character_extents(text, offset, coords, &err);
    if (err || !r) {
        g_clear_error(&err);
        g_free(r);
        return std::nullopt;
    }
    Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    return out;
}

// The executable's name of process `pid`, without the ".bin" that some
// applications' real binaries carry (soffice.bin); "" when unknown.
std::string processName(guint pid) {
    if (pid == 0) return "";
    gchar* path = g_strdup_printf("/proc/%u/comm", pid);
    gchar* contents = nullptr;
    std::string out;
    if (g_file_get_contents(path, &contents, nullptr, nullptr) && contents) out = contents;
    g_free(contents);
    g_free(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.ends_with(".bin")) out.resize(out.size() - 4);
    return out;
}

// The line holding character `offset`: [start, end).
std::optional<std::pair<gint, gint>> lineAt(AtspiText* text, gint offset) {
    GError* err = nullptr;
    // Qt answers only this older call for lines.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AtspiTextRange* line =
        atspi_text_get_text_at_offset(text, offset, ATSPI_TEXT_BOUNDARY_LINE_START, &err);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (err || !line) {
        g_clear_error(&err);
        if (line) g_boxed_free(ATSPI_TYPE_TEXT_RANGE, line);
        return std::nullopt;
    }
    std::pair<gint, gint> out{line->start_offset, line->end_offset};
    g_boxed_free(ATSPI_TYPE_TEXT_RANGE, line);
    if (out.second <= out.first) return std::nullopt;
    return out;
}

// The height of the line holding `offset`, for applications whose boxes
// have none: the step down to the next line's first character, or from the
// line before.
std::optional<double> linePitch(AtspiText* text, gint offset, AtspiCoordType coords) {
    const auto line = lineAt(text, offset);
    if (!line) return std::nullopt;
    const auto here = characterBox(text, line->first, coords);
    if (!here) return std::nullopt;
    if (auto next = characterBox(text, line->second, coords); next && next->y > here->y)
        return next->y - here->y;
    if (line->first > 0) {
        if (auto before = lineAt(text, line->first - 1)) {
            if (auto prev = characterBox(text, before->first, coords); prev && prev->y < here->y)
                return here->y - prev->y;
        }
    }
    return std::nullopt;
}

// The code-point offsets [start, end) of UTF-16 range `range` of the text
// behind `text`, for applications that count code points.
std::optional<std::pair<gint, gint>> serviceRange(AtspiText* text, TextRange range) {
    constexpr std::int64_t kMax = G_MAXINT;
    if (range.location < 0 || range.length < 0 || range.location + range.length > kMax) {
        return std::nullopt;
    }
    const std::int64_t endUnits = range.location + range.length;
    // A character takes at least one unit, so this many characters cover the
    // range.
    GError* err = nullptr;
    gchar* prefix = atspi_text_get_text(text, 0, gint(endUnits), &err);
    if (err || !prefix) {
        g_clear_error(&err);
        g_free(prefix);
        return std::nullopt;
    }
    const std::string_view p(prefix);
    const auto start = utf16ToChars(p, range.location, SurrogateSide::Before);
    const auto end = utf16ToChars(p, endUnits, SurrogateSide::After);
    g_free(prefix);
    return std::pair{gint(start), gint(end)};
}

}  // namespace

namespace {

// Toolkit facts are answered by the application object only (GTK 4 answers
// them nowhere else); libatspi keeps them once asked.
template <typename Ask>
gchar* askApplication(AtspiAccessible* acc, Ask ask) {
    GError* err = nullptr;
    AtspiAccessible* app = atspi_accessible_get_application(acc, &err);
    g_clear_error(&err);
    if (!app) return nullptr;
    gchar* out = ask(app, &err);
    g_clear_error(&err);
    g_object_unref(app);
    return out;
}

}  // namespace

gchar* ToolkitName(AtspiAccessible* acc) {
    return askApplication(acc, atspi_accessible_get_toolkit_name);
}

bool IsGtk4(AtspiAccessible* acc) {
    gchar* name = ToolkitName(acc);
    const bool gtk = name && g_strcmp0(name, "GTK") == 0;
    g_free(name);
    if (!gtk) return false;
    gchar* version = askApplication(acc, atspi_accessible_get_toolkit_version);
    const bool four = version && g_str_has_prefix(version, "4.");
    g_free(version);
    return four;
}

AtspiAccessible* caretHolder(AtspiAccessible* host) {
    AtspiAccessible* node = nullptr;  // owned once set
    AtspiAccessible* current = host;
    for (int depth = 0; depth < 8; ++depth) {
        gint caret = caretOffset(current);
        if (caret < 0) break;
        GObjectRef<AtspiHypertext> hyper(atspi_accessible_get_hypertext_iface(current));
        if (!hyper) break;
        AtspiAccessible* next = nullptr;
        // At a boundary the caret may stand just after the placeholder of
        // the paragraph it ends.
        for (gint at : {caret, caret - 1}) {
            AtspiAccessible* child = linkedObject(hyper.get(), at);
            if (!child) continue;
            if (caretOffset(child) >= 0 && isBlock(child)) {
                next = child;
                break;
            }
            g_object_unref(child);
        }
        if (!next) break;
        if (node) g_object_unref(node);
        node = current = next;
    }
    return node;
}

AtspiElement::AtspiElement(AtspiAccessible* acc, SessionLayer* session, AtspiAccessible* host)
    : acc_(acc), host_(host), session_(session) {
    g_object_ref(acc_);
    if (host_) g_object_ref(host_);
}

AtspiElement::~AtspiElement() {
    g_object_unref(acc_);
    if (host_) g_object_unref(host_);
}

Role AtspiElement::role() const {
    load();
    return role_;
}

Role AtspiElement::subrole() const {
    load();
    return role_ == Role::SecureTextField ? Role::SecureTextField : Role::None;
}

std::string AtspiElement::rawRole() const {
    if (dead_) return "";
    GError* err = nullptr;
    gchar* name = atspi_accessible_get_role_name(acc_, &err);
    check(err);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

std::optional<std::string> AtspiElement::value() const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    return fullText(text.get());
}

std::optional<std::string> AtspiElement::selectedText() const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    // A rich editor's selection may span paragraphs: it is read from the
    // editing host, not from the paragraph that holds the caret.
    if (host_) return selectionBelow(host_);
    auto own = ownSelection(text.get());
    if (!own) return std::nullopt;
    // A page's or editor's own text holds one U+FFFC per child object;
    // the words the user selected live in the objects behind them.
    if (own->find(kEmbedded) != std::string::npos) return selectionBelow(acc_);
    return own;
}

std::optional<std::string> AtspiElement::title() const {
    if (dead_) return std::nullopt;
    GError* err = nullptr;
    gchar* name = atspi_accessible_get_name(acc_, &err);
    std::string out = name ? name : "";
    g_free(name);
    if (out.empty() && role() == Role::Application) {
        // A busy application answers its name late or empty (LibreOffice
        // while it loads a presentation); its process still has one, and
        // for LibreOffice it is the name it gives when it answers.
        g_clear_error(&err);
        out = processName(atspi_accessible_get_process_id(acc_, &err));
        g_clear_error(&err);
        return out.empty() ? std::nullopt : std::optional(out);
    }
    if (!check(err) || out.empty()) return std::nullopt;
    return out;
}

std::optional<TextRange> AtspiElement::selectedRange() const {
    load();
    GObjectRef<AtspiText> text(textIface());
    if (!text) return std::nullopt;
    GError* err = nullptr;
    gint start = -1, end = -1;
    gint n = atspi_text_get_n_selections(text.get(), &err);
    if (!check(err)) return std::nullopt;
    if (n > 0) {
        auto sel = readSelection(text.get(), 0, &err);
        if (!check(err) || !sel) return std::nullopt;
        std::tie(start, end) = *sel;
    }
    if (start < 0 || start == end) {
        // No selection: the caret, as an empty range. The caret is asked
        // for directly; GTK's caret events lag behind Shift-selection.
        start = end = atspi_text_get_caret_offset(text.get(), &err);
        if (!check(err) || start < 0) return std::nullopt;
    }
    if (unitOf(text.get()) == OffsetUnit::Utf16) return TextRange{start, end - start};
    gchar* prefix = atspi_text_get_text(text.get(), 0, end, &err);
    if (!check(err) || !prefix) {
        g_free(prefix);
        return std::nullopt;
    }
    std::string_view p(prefix);
    std::int64_t loc = charsToUtf16(p, start);
    std::int64_t stop = charsToUtf16(p, end);
    g_free(prefix);
    return TextRange{loc, stop - loc};
}

std::optional<TextTail> AtspiElement::valueTail(std::int64_t maxChars) const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    auto count = characterCount(text.get());
    if (!count) return std::nullopt;
    TextTail out;
    out.length = *count;
    const gint from = *count > maxChars ? gint(*count - maxChars) : 0;
    out.whole = from == 0;
    auto tail = textBetween(text.get(), from, *count);
    if (!tail) return std::nullopt;
    out.text = std::move(*tail);
    return out;
}

TextUnit AtspiElement::textUnit() const {
    load();
    GObjectRef<AtspiText> text(textIface());
    if (!text) return TextUnit::CodePoints;
    return unitOf(text.get()) == OffsetUnit::Utf16 ? TextUnit::Utf16 : TextUnit::CodePoints;
}

std::optional<std::int64_t> AtspiElement::textLength() const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    return characterCount(text.get());
}

// The unit of a piece read from [from, to): a character above U+FFFF in it
// tells; without one both units agree on it, and the element's own (when
// known) is as good as any.
TextUnit AtspiElement::unitOfPiece(std::string_view piece, std::int64_t span) const {
    if (auto u = offsetUnit(piece, span))
        return *u == OffsetUnit::Utf16 ? TextUnit::Utf16 : TextUnit::CodePoints;
    if (unit_) return *unit_ == OffsetUnit::Utf16 ? TextUnit::Utf16 : TextUnit::CodePoints;
    return TextUnit::CodePoints;
}

std::optional<CaretText> AtspiElement::textBeforeCaret(std::int64_t maxChars) const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    auto count = characterCount(text.get());
    if (!count) return std::nullopt;
    GError* err = nullptr;
    gint caret = atspi_text_get_caret_offset(text.get(), &err);
    if (!check(err)) return std::nullopt;
    // An object that does not hold the caret answers -1: its end then.
    if (caret < 0 || caret > *count) caret = *count;
    CaretText out;
    out.length = *count;
    out.caret = caret;
    out.from = std::max<std::int64_t>(0, caret - std::max<std::int64_t>(maxChars, 0));
    auto before = textBetween(text.get(), gint(out.from), caret);
    if (!before) return std::nullopt;
    out.text = std::move(*before);
    out.unit = unitOfPiece(out.text, out.caret - out.from);
    return out;
}

std::optional<std::string> AtspiElement::textAt(std::int64_t from, std::int64_t to) const {
    if (from < 0 || to < from) return std::nullopt;
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    auto count = characterCount(text.get());
    if (!count) return std::nullopt;
    return textBetween(text.get(), gint(std::min<std::int64_t>(from, *count)),
                       gint(std::min<std::int64_t>(to, *count)));
}

std::optional<std::pair<std::int64_t, std::int64_t>> AtspiElement::selectionAt() const {
    GObjectRef<AtspiText> text(readableText());
    if (!text) return std::nullopt;
    GError* err = nullptr;
    gint n = atspi_text_get_n_selections(text.get(), &err);
    if (!check(err)) return std::nullopt;
    if (n > 0) {
        auto sel = readSelection(text.get(), 0, &err);
        if (!check(err)) return std::nullopt;
        if (sel && sel->first >= 0 && sel->first < sel->second)
            return std::pair<std::int64_t, std::int64_t>{sel->first, sel->second};
    }
    gint caret = atspi_text_get_caret_offset(text.get(), &err);
    if (!check(err) || caret < 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{caret, caret};
}

std::optional<Rect> AtspiElement::frame() const {
    if (dead_) return std::nullopt;
    GObjectRef<AtspiComponent> comp(atspi_accessible_get_component_iface(acc_));
    if (!comp) return std::nullopt;
    const Placement at = placement(comp.get());
    if (at.kind == Placement::Kind::Unknown) return session_->fallbackAnchor();
    GError* err = nullptr;
    AtspiRect* r = atspi_component_get_extents(comp.get(), coordsFor(at), &err);
    // Firefox answers -1 everywhere while its layout of the element is
    // not at hand (the first question after typing into a text area),
    // and the real box a few milliseconds later.
    for (int retry = 0; retry < kUnplacedRetries && !err && r && r->x == -1 && r->y == -1 &&
                        r->width == -1 && r->height == -1;
         ++retry) {
        g_free(r);
        g_usleep(kUnplacedRetryPause);
        r = atspi_component_get_extents(comp.get(), coordsFor(at), &err);
    }
    if (!check(err) || !r) return std::nullopt;
    Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    if (out.width < 0 || out.height < 0) return std::nullopt;
    return moved(out, at);
}

std::optional<Rect> AtspiElement::textBounds(TextRange range) const {
    load();
    if (role_ == Role::SecureTextField) return std::nullopt;
    GObjectRef<AtspiText> text(textIface());
    if (!text) return std::nullopt;
    // An application that counts UTF-16 units takes the range as it is.
    const auto chars =
        unitOf(text.get()) == OffsetUnit::Utf16
            ? std::optional(std::pair{gint(range.location), gint(range.location + range.length)})
            : serviceRange(text.get(), range);
    if (!chars) return std::nullopt;
    return boundsAt(chars->first, chars->second);
}

std::optional<Rect> AtspiElement::boundsAt(std::int64_t from, std::int64_t to) const {
    if (from < 0 || to < from || to > G_MAXINT) return std::nullopt;
    load();
    if (role_ == Role::SecureTextField) return std::nullopt;
    GObjectRef<AtspiText> text(textIface());
    if (!text) return std::nullopt;
    const gint start = gint(from), end = gint(to);
    GObjectRef<AtspiComponent> comp(atspi_accessible_get_component_iface(acc_));
    const Placement at = placement(comp.get());
    // Nothing places this window: the frame's fallback corner serves.
    if (at.kind == Placement::Kind::Unknown) return std::nullopt;
    const AtspiCoordType coords = coordsFor(at);
    // Qt's text editors (KWrite) give their characters no height: a line
    // is as tall as the step to the next one.
    auto withHeight = [&](std::optional<Rect> box, gint offset) {
        if (box && box->height <= 0 && box->width > 0) {
            if (auto pitch = linePitch(text.get(), offset, coords)) box->height = *pitch;
        }
        return box;
    };
    // The caret: the character just typed, or the first one.
    if (end <= start) {
        const gint offset = start > 0 ? start - 1 : start;
        auto box = withHeight(characterBox(text.get(), offset, coords), offset);
        return box ? std::optional(moved(*box, at)) : std::nullopt;
    }
    // Qt measures a range with the character after it, which at a line's
    // end is a box of negative size: its characters are asked instead.
    gchar* toolkit = ToolkitName(acc_);
    const bool qt = toolkit && g_str_has_prefix(toolkit, "Qt");
    const bool gecko = toolkit && g_strcmp0(toolkit, "Gecko") == 0;
    g_free(toolkit);
    auto measure = [&]() -> std::optional<Rect> {
        return measureRange(text.get(), start, end, coords, qt, withHeight);
    };
    // Firefox lays out what was just typed on its next refresh and answers
    // from the old layout until then: nothing at all for the first text of
    // a field, or the last character's box alone. Two answers a refresh
    // apart that agree are the new layout's.
    std::optional<Rect> box = measure();
    for (int retry = 0; gecko && retry < kUnplacedRetries; ++retry) {
        g_usleep(kLayoutSettlePause);
        std::optional<Rect> again = measure();
        if (again == box) break;
        box = again;
    }
    return box ? std::optional(moved(*box, at)) : std::nullopt;
}

std::optional<Rect> AtspiElement::measureRange(
    AtspiText* text, gint start, gint end, AtspiCoordType coords, bool qt,
    const std::function<std::optional<Rect>(std::optional<Rect>, gint)>& withHeight) const {
    if (!qt) {
        // Errors here leave the element alive: many applications do not
        // implement extents at all, and the caller falls back to the frame.
        GError* err = nullptr;
        AtspiRect* r = atspi_text_get_range_extents(text, start, end, coords, &err);
        // A refusal (GTK 4) still hands back a box, of whatever was there.
        const bool refused = err != nullptr;
        g_clear_error(&err);
        if (r && !refused && r->width > 0 && r->height > 0) {
            Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
            g_free(r);
            return out;
        }
        g_free(r);
    }
    // Firefox answers ranges with an empty box but knows its characters:
    // the box around the first and the last one.
    auto first = withHeight(characterBox(text, start, coords), start);
    auto last = withHeight(characterBox(text, end - 1, coords), end - 1);
    if (!first || !last || first->height <= 0 || last->height <= 0) return std::nullopt;
    const double x0 = std::min(first->x, last->x), y0 = std::min(first->y, last->y);
    const double x1 = std::max(first->x + first->width, last->x + last->width);
    const double y1 = std::max(first->y + first->height, last->y + last->height);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string ObjectIdentity(AtspiAccessible* acc) {
    // The bus name and object path the application registered it under.
    const AtspiObject* object = ATSPI_OBJECT(acc);
    if (!object->app || !object->app->bus_name || !object->path) return "";
    return std::string(object->app->bus_name) + object->path;
}

std::string AtspiElement::identity() const {
    if (dead_) return "";
    return ObjectIdentity(acc_);
}

std::unique_ptr<Element> AtspiElement::parent() const {
    if (dead_) return nullptr;
    GError* err = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(acc_, &err);
    if (!check(err) || !p) {
        if (p) g_object_unref(p);
        return nullptr;
    }
    auto out = std::make_unique<AtspiElement>(p, session_);
    g_object_unref(p);
    return out;
}

std::string AtspiElement::applicationKey() const {
    // The application's unique bus name: libatspi keeps it with every
    // object, and the bus never hands a unique name out twice.
    const AtspiApplication* app = acc_->parent.app;
    return app && app->bus_name ? app->bus_name : "";
}

bool AtspiElement::setValue(std::string_view text) {
    load();
    if (dead_ || !editable_) return false;
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
    if (!editable) return false;
    std::string s(text.substr(0, text.find('\0')));
    GError* err = nullptr;
    gboolean ok = atspi_editable_text_set_text_contents(editable.get(), s.c_str(), &err);
    return check(err) && ok;
}

bool AtspiElement::setSelectedRange(TextRange range) {
    auto native = toNative(range);
    return native && selectAt(native->first, native->second);
}

bool AtspiElement::replaceRange(TextRange range, std::string_view text) {
    auto native = toNative(range);
    return native && editAt(native->first, native->second, text);
}

bool AtspiElement::selectAt(std::int64_t from, std::int64_t to) {
    if (from < 0 || to < from || to > G_MAXINT) return false;
    load();
    GObjectRef<AtspiText> text(textIface());
    if (!text) return false;
    const gint start = gint(from), end = gint(to);
    if (!select(text.get(), start, end)) return false;
    // A paste goes over whatever ends up selected, so the selection
    // counts only once it reads back as asked. Browsers place it after
    // answering (their page runs in another process): read again for a
    // moment.
    const auto deadline = std::chrono::steady_clock::now() + kSelectionSettle;
    while (!selectionIs(text.get(), start, end)) {
        if (dead_ || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool AtspiElement::editAt(std::int64_t from, std::int64_t to, std::string_view text) {
    if (from < 0 || to < from || to > G_MAXINT) return false;
    load();
    if (dead_ || !editable_) return false;
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
    if (!editable) return false;
    const gint start = gint(from), end = gint(to);
    std::string s(text.substr(0, text.find('\0')));
    // Delete, then insert at the same place: toolkits record these as
    // the user's own edits, unlike a whole-value write that GTK keeps
    // as "delete everything, insert everything". Offsets before and
    // after the range are left as they were, and so is the caret there.
    GError* err = nullptr;
    if (end > start) {
        gboolean ok = atspi_editable_text_delete_text(editable.get(), start, end, &err);
        if (!check(err) || !ok) return false;
    }
    if (s.empty()) return true;
    gboolean ok =
        atspi_editable_text_insert_text(editable.get(), start, s.c_str(), gint(s.size()), &err);
    if (!check(err) || !ok) return false;
    if (end > start && IsGtk4(acc_)) {
        // GTK 4 keeps the two as two undo steps, and nothing over AT-SPI
        // makes them one (a whole-text write cannot be undone at all). The
        // paste, which is one step, is what normally writes there.
        static bool told = false;
        if (!told) {
            told = true;
            base::print(
                "提示：GTK 4 程序（如 GNOME Text Editor）把这次经辅助功能的写入记为两步："
                "要撤销这次修改，请按两次 Ctrl+Z\n");
        }
    }
    return true;
}

void AtspiElement::load() const {
    if (loaded_) return;
    loaded_ = true;
    GError* err = nullptr;
    AtspiRole r = atspi_accessible_get_role(acc_, &err);
    if (!check(err)) return;
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    auto has = [&](AtspiStateType s) { return states && atspi_state_set_contains(states, s); };
    if (has(ATSPI_STATE_DEFUNCT)) dead_ = true;
    editable_ = has(ATSPI_STATE_EDITABLE);
    bool multiLine = has(ATSPI_STATE_MULTI_LINE);
    switch (r) {
        case ATSPI_ROLE_ENTRY:
            role_ = multiLine ? Role::TextArea : Role::TextField;
            break;
        case ATSPI_ROLE_PASSWORD_TEXT:
            role_ = Role::SecureTextField;
            break;
        case ATSPI_ROLE_TEXT:
            // GTK's entries are "text" too; the line state tells them
            // from text views. A read-only multi-line text is content,
            // not an input.
            if (!multiLine)
                role_ = Role::TextField;
            else
                role_ = editable_ ? Role::TextArea : Role::Other;
            break;
        // Rich web editors (contenteditable) and document editors: the
        // browsers expose the editing host and its blocks under these
        // roles with the editable state. Read-only blocks are content.
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
            role_ = editable_ ? Role::TextArea : Role::Other;
            break;
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_HEADING:
        case ATSPI_ROLE_BLOCK_QUOTE:
        case ATSPI_ROLE_LIST_ITEM:
        case ATSPI_ROLE_ARTICLE:
        case ATSPI_ROLE_TABLE_CELL:
        case ATSPI_ROLE_FORM:
            role_ = editable_ && hasText(acc_) ? Role::TextArea : Role::Other;
            break;
        case ATSPI_ROLE_DOCUMENT_WEB:
            // A page in design mode is one editor.
            role_ = editable_ && hasText(acc_) ? Role::TextArea : Role::WebArea;
            break;
        case ATSPI_ROLE_APPLICATION:
            role_ = Role::Application;
            break;
        case ATSPI_ROLE_DRAWING_AREA:
        case ATSPI_ROLE_CANVAS:
            // A document drawn by the application itself (AbiWord) is one
            // only when it says nothing of its text.
            role_ = hasText(acc_) ? Role::Other : Role::Canvas;
            break;
        case ATSPI_ROLE_INVALID:
            role_ = Role::None;
            break;
        default:
            role_ = Role::Other;
            break;
    }
    if (states) g_object_unref(states);
}

bool AtspiElement::check(GError* err) const {
    if (!err) return !dead_;
    g_error_free(err);
    dead_ = true;
    return false;
}

AtspiText* AtspiElement::textIface() const {
    if (dead_) return nullptr;
    return atspi_accessible_get_text_iface(acc_);
}

std::optional<std::string> AtspiElement::fullText(AtspiText* text) const {
    auto count = characterCount(text);
    if (!count) return std::nullopt;
    return textBetween(text, 0, *count);
}

AtspiText* AtspiElement::readableText() const {
    load();
    // A password field's text never leaves the other application.
    if (role_ == Role::SecureTextField) return nullptr;
    return textIface();
}

std::optional<gint> AtspiElement::characterCount(AtspiText* text) const {
    GError* err = nullptr;
    gint count = atspi_text_get_character_count(text, &err);
    if (!check(err) || count < 0) return std::nullopt;
    return count;
}

std::optional<std::string> AtspiElement::textBetween(AtspiText* text, gint from, gint to) const {
    if (to <= from) return std::string();
    GError* err = nullptr;
    gchar* s = atspi_text_get_text(text, from, to, &err);
    if (!check(err) || !s) {
        g_free(s);
        return std::nullopt;
    }
    std::string out = s;
    g_free(s);
    return out;
}

OffsetUnit AtspiElement::unitOf(AtspiText* text, const std::string* all) const {
    if (unit_) return *unit_;
    GError* err = nullptr;
    gint count = atspi_text_get_character_count(text, &err);
    if (!check(err) || count <= 0) return OffsetUnit::CodePoints;
    std::optional<std::string> read;
    if (!all) {
        read = fullText(text);
        if (!read) return OffsetUnit::CodePoints;
        all = &*read;
    }
    unit_ = offsetUnit(*all, count);
    return unit_.value_or(OffsetUnit::CodePoints);
}

std::optional<std::pair<gint, gint>> AtspiElement::toNative(TextRange range) const {
    if (range.location < 0 || range.length < 0) return std::nullopt;
    load();
    GObjectRef<AtspiText> text(textIface());
    if (!text) return std::nullopt;
    auto current = fullText(text.get());
    if (!current) return std::nullopt;
    if (unitOf(text.get(), &*current) == OffsetUnit::Utf16)
        return std::pair{gint(range.location), gint(range.location + range.length)};
    return std::pair{
        gint(utf16ToChars(*current, range.location, SurrogateSide::Before)),
        gint(utf16ToChars(*current, range.location + range.length, SurrogateSide::After))};
}

std::optional<std::string> AtspiElement::ownSelection(AtspiText* text) const {
    GError* err = nullptr;
    gint n = atspi_text_get_n_selections(text, &err);
    if (!check(err)) return std::nullopt;
    std::string out;
    for (gint i = 0; i < n; ++i) {
        auto sel = readSelection(text, i, &err);
        if (!check(err) || !sel) return std::nullopt;
        auto [a, b] = *sel;
        if (a == b) continue;
        gchar* s = atspi_text_get_text(text, a, b, &err);
        if (!check(err)) {
            g_free(s);
            return std::nullopt;
        }
        if (s) out += s;
        g_free(s);
    }
    return out;
}

struct AtspiElement::SelectionWalk {
    std::string out;
    int budget = kMaxWebNodes;
    bool breakPending = false;

    void append(std::string_view piece) {
        if (piece.empty()) return;
        if (breakPending && !out.empty() && out.back() != '\n') out += '\n';
        breakPending = false;
        out += piece;
    }

    void node(AtspiAccessible* acc, int depth) {
        if (budget-- <= 0 || depth > 32) return;
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(acc));
        if (!text) {
            children(acc, depth);
            return;
        }
        GError* err = nullptr;
        gint n = atspi_text_get_n_selections(text.get(), &err);
        if (err) {
            g_error_free(err);
            return;
        }
        for (gint i = 0; i < n && budget > 0; ++i) {
            auto sel = readSelection(text.get(), i, &err);
            g_clear_error(&err);
            if (!sel) continue;
            auto [a, b] = *sel;
            if (a < b) range(acc, text.get(), a, b, depth);
        }
    }

    void range(AtspiAccessible* acc, AtspiText* text, gint a, gint b, int depth) {
        GError* err = nullptr;
        gchar* raw = atspi_text_get_text(text, a, b, &err);
        g_clear_error(&err);
        if (!raw) return;
        std::string_view s(raw);
        std::size_t plainFrom = 0;
        gint chars = 0;  // characters before position k, for the link lookup
        gint units = 0;  // the same in UTF-16 units, which Chromium sometimes counts
        for (std::size_t k = 0; k < s.size();) {
            unsigned char lead = static_cast<unsigned char>(s[k]);
            std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (s.compare(k, 3, kEmbedded) == 0) {
                append(s.substr(plainFrom, k - plainFrom));
                embedded(acc, a + chars, a + units, depth);
                plainFrom = k + 3;
            }
            k += len;
            ++chars;
            units += len == 4 ? 2 : 1;
        }
        append(s.substr(plainFrom));
        g_free(raw);
    }

    // The child behind the placeholder at `offset` (or `unitOffset`).
    void embedded(AtspiAccessible* acc, gint offset, gint unitOffset, int depth) {
        GObjectRef<AtspiHypertext> hyper(atspi_accessible_get_hypertext_iface(acc));
        if (!hyper) return;
        AtspiAccessible* child = linkedObject(hyper.get(), offset);
        if (!child && unitOffset != offset) child = linkedObject(hyper.get(), unitOffset);
        if (!child) return;
        const bool block = isBlock(child);
        if (block) breakPending = true;
        node(child, depth + 1);
        if (block) breakPending = true;
        g_object_unref(child);
    }

    void children(AtspiAccessible* acc, int depth) {
        GError* err = nullptr;
        gint n = atspi_accessible_get_child_count(acc, &err);
        if (err) {
            g_error_free(err);
            return;
        }
        for (gint i = 0; i < n && budget > 0; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &err);
            g_clear_error(&err);
            if (!child) continue;
            node(child, depth + 1);
            g_object_unref(child);
        }
    }
};

std::string AtspiElement::selectionBelow(AtspiAccessible* root) const {
    SelectionWalk walk;
    walk.node(root, 0);
    return walk.out;
}

bool AtspiElement::select(AtspiText* text, gint start, gint end) const {
    GError* err = nullptr;
    if (start == end) {
        gboolean ok = atspi_text_set_caret_offset(text, start, &err);
        return check(err) && ok;
    }
    gboolean ok = atspi_text_set_selection(text, 0, start, end, &err);
    if (err) {
        g_clear_error(&err);
        ok = FALSE;
    }
    if (!ok) {
        // GTK 4.8 makes the selection but never answers: it is asked
        // briefly, and the read-back that follows every selection decides.
        const bool silent = IsGtk4(acc_);
        if (silent) atspi_set_timeout(kSilentReplyMs, kStartupTimeoutMs);
        ok = atspi_text_add_selection(text, start, end, &err);
        if (silent) {
            atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
            if (err) {
                g_clear_error(&err);
                return true;
            }
        }
        if (!check(err)) return false;
    }
    return ok;
}

bool AtspiElement::selectionIs(AtspiText* text, gint start, gint end) const {
    GError* err = nullptr;
    if (start == end) {
        gint caret = atspi_text_get_caret_offset(text, &err);
        return check(err) && caret == start;
    }
    auto sel = readSelection(text, 0, &err);
    if (!check(err) || !sel) return false;
    return sel->first == start && sel->second == end;
}

Placement AtspiElement::placement(AtspiComponent* comp) const {
    if (!session_ || dead_) return {};
    if (placement_) return *placement_;
    GError* err = nullptr;
    if (!session_->wayland()) {
        // GTK 4 answers in window coordinates only, also on X11.
        if (!IsGtk4(acc_)) return *(placement_ = Placement{});
        const gint pid = gint(atspi_accessible_get_process_id(acc_, &err));
        g_clear_error(&err);
        placement_ = session_->placementForClient(pid, true, clientFrame());
        return *placement_;
    }
    const gint pid = gint(atspi_accessible_get_process_id(acc_, &err));
    g_clear_error(&err);
    // A Wayland client cannot know where its window is, so it answers
    // "screen" questions in window coordinates: both agree.
    bool windowRelative = false;
    if (comp) {
        AtspiRect* screen = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, &err);
        g_clear_error(&err);
        AtspiRect* window = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_WINDOW, &err);
        g_clear_error(&err);
        windowRelative = screen && window && screen->x == window->x && screen->y == window->y;
        g_free(screen);
        g_free(window);
    }
    placement_ = session_->needsClientFrame()
                     ? session_->placementForClient(pid, windowRelative, clientFrame())
                     : session_->placementFor(pid, windowRelative);
    return *placement_;
}

ClientFrame AtspiElement::clientFrame() const {
    ClientFrame out;
    GError* err = nullptr;
    AtspiAccessible* window = static_cast<AtspiAccessible*>(g_object_ref(acc_));
    for (int depth = 0; depth < 64; ++depth) {
        AtspiAccessible* parent = atspi_accessible_get_parent(window, &err);
        g_clear_error(&err);
        if (!parent) break;
        const bool top = atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION;
        if (top) {
            g_object_unref(parent);
            break;
        }
        g_object_unref(window);
        window = parent;
    }
    auto extents = [&](AtspiAccessible* a) -> std::optional<AtspiRect> {
        GObjectRef<AtspiComponent> comp(atspi_accessible_get_component_iface(a));
        if (!comp) return std::nullopt;
        AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_WINDOW, &err);
        g_clear_error(&err);
        if (!r) return std::nullopt;
        const AtspiRect copy = *r;
        g_free(r);
        // GTK reports a hidden widget at INT_MIN with a 1x1 size.
        if (copy.width <= 1 || copy.height <= 1 || copy.x < -100000 || copy.y < -100000)
            return std::nullopt;
        return copy;
    };
    if (auto frame = extents(window))
        out.surface = Size{double(frame->width), double(frame->height)};
    if (gchar* name = atspi_accessible_get_name(window, &err)) {
        out.title = name;
        g_free(name);
    }
    g_clear_error(&err);
    const gint children = atspi_accessible_get_child_count(window, &err);
    g_clear_error(&err);
    for (gint i = 0; i < std::min(children, 16); ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(window, i, &err);
        g_clear_error(&err);
        if (!child) continue;
        if (auto r = extents(child)) {
            const Point at{double(r->x), double(r->y)};
            out.content =
                out.content ? Point{std::min(out.content->x, at.x), std::min(out.content->y, at.y)}
                            : at;
        }
        g_object_unref(child);
    }
    g_object_unref(window);
    return out;
}

AtspiCoordType AtspiElement::coordsFor(const Placement& at) {
    return at.kind == Placement::Kind::Window ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN;
}

Rect AtspiElement::moved(Rect r, const Placement& at) {
    if (at.kind != Placement::Kind::Window) return r;
    const double s = at.scale > 0 ? at.scale : 1;
    return Rect{at.origin.x + r.x * s, at.origin.y + r.y * s, r.width * s, r.height * s};
}

}  // namespace mivra::platform::linux_desktop
