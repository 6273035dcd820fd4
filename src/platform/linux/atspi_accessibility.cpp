#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/utf.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/text_offsets.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// Every call into another application waits at most this long, so a hung
// application costs the main loop a bounded pause, not a freeze.
constexpr int kCallTimeoutMs = 750;
constexpr int kStartupTimeoutMs = 1500;
// Looking for the focus again (when no event named a usable object) walks
// other applications' trees: at most this often.
constexpr auto kSearchRetry = std::chrono::milliseconds(1000);
// How often a lost accessibility bus is looked for again.
constexpr auto kBusRetry = std::chrono::milliseconds(1000);
// Set for the program started again after the bus came back.
constexpr const char* kRestartedEnv = "MIVRA_A11Y_RECONNECTED";
// An element whose box its application has not laid out yet is asked again
// this often, this long apart (measured: Firefox answers after one pause).
constexpr int kUnplacedRetries = 5;
constexpr gulong kUnplacedRetryPause = 10 * 1000;  // microseconds
// Bounds for walks over another application's tree.
constexpr int kMaxSearchNodes = 600;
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

// Browsers hold a rich editor's paragraphs as embedded objects of the
// editing host, and the caret and the typed text live in one of them. Walks
// down from `host` along the placeholders at the caret to the block object
// that really holds it; a new reference, or null when `host` holds it
// itself. Inline objects (a link) are not entered: the sentence around the
// caret belongs to the paragraph.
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

class AtspiElement final : public Element {
  public:
    // `host`, when given, is the rich editor `acc` was resolved from.
    // `session` places the extents (null: they are global as reported).
    explicit AtspiElement(AtspiAccessible* acc, SessionLayer* session,
                          AtspiAccessible* host = nullptr)
        : acc_(acc), host_(host), session_(session) {
        g_object_ref(acc_);
        if (host_) g_object_ref(host_);
    }
    ~AtspiElement() override {
        g_object_unref(acc_);
        if (host_) g_object_unref(host_);
    }

    Role role() const override {
        load();
        return role_;
    }
    Role subrole() const override {
        load();
        return role_ == Role::SecureTextField ? Role::SecureTextField : Role::None;
    }
    std::string rawRole() const override {
        if (dead_) return "";
        GError* err = nullptr;
        gchar* name = atspi_accessible_get_role_name(acc_, &err);
        check(err);
        std::string out = name ? name : "";
        g_free(name);
        return out;
    }

    std::optional<std::string> value() const override {
        load();
        // A password field's text never leaves the other application.
        if (role_ == Role::SecureTextField) return std::nullopt;
        GObjectRef<AtspiText> text(textIface());
        if (!text) return std::nullopt;
        return fullText(text.get());
    }

    std::optional<std::string> selectedText() const override {
        load();
        if (role_ == Role::SecureTextField) return std::nullopt;
        GObjectRef<AtspiText> text(textIface());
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

    std::optional<std::string> title() const override {
        if (dead_) return std::nullopt;
        GError* err = nullptr;
        gchar* name = atspi_accessible_get_name(acc_, &err);
        if (!check(err) || !name) {
            g_free(name);
            return std::nullopt;
        }
        std::string out = name;
        g_free(name);
        if (out.empty()) return std::nullopt;
        return out;
    }

    std::optional<TextRange> selectedRange() const override {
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

    std::optional<Rect> frame() const override {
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

    std::optional<Rect> textBounds(TextRange range) const override {
        load();
        if (role_ == Role::SecureTextField) return std::nullopt;
        GObjectRef<AtspiText> text(textIface());
        if (!text) return std::nullopt;
        // An application that counts UTF-16 units takes the range as it is.
        const auto chars = unitOf(text.get()) == OffsetUnit::Utf16
                               ? std::optional(std::pair{gint(range.location),
                                                         gint(range.location + range.length)})
                               : serviceRange(text.get(), range);
        if (!chars) return std::nullopt;
        auto [start, end] = *chars;
        GObjectRef<AtspiComponent> comp(atspi_accessible_get_component_iface(acc_));
        const Placement at = placement(comp.get());
        // Nothing places this window: the frame's fallback corner serves.
        if (at.kind == Placement::Kind::Unknown) return std::nullopt;
        const AtspiCoordType coords = coordsFor(at);
        // The caret: the character just typed, or the first one.
        if (end <= start) {
            auto box = characterBox(text.get(), start > 0 ? start - 1 : start, coords);
            return box ? std::optional(moved(*box, at)) : std::nullopt;
        }
        // Errors here leave the element alive: many applications do not
        // implement extents at all, and the caller falls back to the frame.
        GError* err = nullptr;
        AtspiRect* r = atspi_text_get_range_extents(text.get(), start, end, coords, &err);
        g_clear_error(&err);
        if (r && r->width > 0 && r->height > 0) {
            Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
            g_free(r);
            return moved(out, at);
        }
        g_free(r);
        // Firefox answers ranges with an empty box but knows its characters:
        // the box around the first and the last one.
        auto first = characterBox(text.get(), start, coords);
        auto last = characterBox(text.get(), end - 1, coords);
        if (!first || !last || first->height <= 0 || last->height <= 0) return std::nullopt;
        const double x0 = std::min(first->x, last->x), y0 = std::min(first->y, last->y);
        const double x1 = std::max(first->x + first->width, last->x + last->width);
        const double y1 = std::max(first->y + first->height, last->y + last->height);
        return moved(Rect{x0, y0, x1 - x0, y1 - y0}, at);
    }

    std::string identity() const override {
        if (dead_) return "";
        // The bus name and object path the application registered it under.
        const AtspiObject* object = ATSPI_OBJECT(acc_);
        if (!object->app || !object->app->bus_name || !object->path) return "";
        return std::string(object->app->bus_name) + object->path;
    }

    std::unique_ptr<Element> parent() const override {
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

    std::string applicationKey() const override {
        // The application's unique bus name: libatspi keeps it with every
        // object, and the bus never hands a unique name out twice.
        const AtspiApplication* app = acc_->parent.app;
        return app && app->bus_name ? app->bus_name : "";
    }

    bool setValue(std::string_view text) override {
        load();
        if (dead_ || !editable_) return false;
        GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
        if (!editable) return false;
        std::string s(text.substr(0, text.find('\0')));
        GError* err = nullptr;
        gboolean ok = atspi_editable_text_set_text_contents(editable.get(), s.c_str(), &err);
        return check(err) && ok;
    }

    bool setSelectedRange(TextRange range) override {
        if (range.location < 0 || range.length < 0) return false;
        load();
        GObjectRef<AtspiText> text(textIface());
        if (!text) return false;
        auto current = fullText(text.get());
        if (!current) return false;
        auto [start, end] = toNative(*current, range);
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

    bool replaceRange(TextRange range, std::string_view text) override {
        if (range.location < 0 || range.length < 0) return false;
        load();
        if (dead_ || !editable_) return false;
        GObjectRef<AtspiText> textIf(textIface());
        if (!textIf) return false;
        GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
        if (!editable) return false;
        auto current = fullText(textIf.get());
        if (!current) return false;
        auto [start, end] = toNative(*current, range);
        std::string s(text.substr(0, text.find('\0')));
        // Delete, then insert at the same place: toolkits record these as
        // the user's own edits, unlike a whole-value write that GTK keeps
        // as "delete everything, insert everything".
        GError* err = nullptr;
        if (end > start) {
            gboolean ok = atspi_editable_text_delete_text(editable.get(), start, end, &err);
            if (!check(err) || !ok) return false;
        }
        if (s.empty()) return true;
        gboolean ok =
            atspi_editable_text_insert_text(editable.get(), start, s.c_str(), gint(s.size()), &err);
        return check(err) && ok;
    }

  private:
    // What the application's offsets count, decided once per element from
    // its own character count: GTK counts code points, Qt 5 UTF-16 units.
    // Without a character above U+FFFF both agree and either will do.
    // `all` is the text as fullText() read it, when the caller has it.
    OffsetUnit unitOf(AtspiText* text, const std::string* all = nullptr) const {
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

    // `range` (UTF-16 units of `current`) in the application's offsets. A
    // range cutting through a surrogate pair widens to the whole character.
    std::pair<gint, gint> toNative(const std::string& current, TextRange range) const {
        GObjectRef<AtspiText> text(textIface());
        if (text && unitOf(text.get(), &current) == OffsetUnit::Utf16)
            return {gint(range.location), gint(range.location + range.length)};
        return {gint(utf16ToChars(current, range.location, SurrogateSide::Before)),
                gint(utf16ToChars(current, range.location + range.length, SurrogateSide::After))};
    }

    // Reads role and states once; both hold for the short life of an element.
    void load() const {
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
            case ATSPI_ROLE_INVALID:
                role_ = Role::None;
                break;
            default:
                role_ = Role::Other;
                break;
        }
        if (states) g_object_unref(states);
    }

    // Any failed call marks the element dead: the application is gone or
    // not answering, and every further call would wait out the timeout too.
    bool check(GError* err) const {
        if (!err) return !dead_;
        g_error_free(err);
        dead_ = true;
        return false;
    }

    AtspiText* textIface() const {
        if (dead_) return nullptr;
        return atspi_accessible_get_text_iface(acc_);
    }

    std::optional<std::string> fullText(AtspiText* text) const {
        GError* err = nullptr;
        gint count = atspi_text_get_character_count(text, &err);
        if (!check(err) || count < 0) return std::nullopt;
        if (count == 0) return std::string();
        gchar* s = atspi_text_get_text(text, 0, count, &err);
        if (!check(err) || !s) {
            g_free(s);
            return std::nullopt;
        }
        std::string out = s;
        g_free(s);
        return out;
    }

  public:
    std::optional<TextTail> valueTail(std::int64_t maxChars) const override {
        load();
        if (role_ == Role::SecureTextField) return std::nullopt;
        GObjectRef<AtspiText> text(textIface());
        if (!text) return std::nullopt;
        GError* err = nullptr;
        gint count = atspi_text_get_character_count(text.get(), &err);
        if (!check(err) || count < 0) return std::nullopt;
        TextTail out;
        out.length = count;
        const gint from = count > maxChars ? gint(count - maxChars) : 0;
        out.whole = from == 0;
        if (count == 0) return out;
        gchar* s = atspi_text_get_text(text.get(), from, count, &err);
        if (!check(err) || !s) {
            g_free(s);
            return std::nullopt;
        }
        out.text = s;
        g_free(s);
        return out;
    }

  private:
    // "" when nothing is selected; nullopt when it cannot be read.
    std::optional<std::string> ownSelection(AtspiText* text) const {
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

    // The selected text below `root`, each character once, in document
    // order. An object's text stands for its children through U+FFFC
    // placeholders, so only the children behind selected placeholders are
    // entered; children that are not behind one (Chromium's inline text
    // boxes) repeat their parent's text and are left alone.
    std::string selectionBelow(AtspiAccessible* root) const {
        SelectionWalk walk;
        walk.node(root, 0);
        return walk.out;
    }

    struct SelectionWalk {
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

    bool select(AtspiText* text, gint start, gint end) const {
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
            ok = atspi_text_add_selection(text, start, end, &err);
            if (!check(err)) return false;
        }
        return ok;
    }

    bool selectionIs(AtspiText* text, gint start, gint end) const {
        GError* err = nullptr;
        if (start == end) {
            gint caret = atspi_text_get_caret_offset(text, &err);
            return check(err) && caret == start;
        }
        auto sel = readSelection(text, 0, &err);
        if (!check(err) || !sel) return false;
        return sel->first == start && sel->second == end;
    }

    // Where this element's extents are measured from, asked of the session
    // once per element (the window does not change under a bubble).
    Placement placement(AtspiComponent* comp) const {
        if (!session_ || !session_->wayland() || dead_) return {};
        if (placement_) return *placement_;
        GError* err = nullptr;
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
    // The top-level window holding this element, as its application reports
    // it in window coordinates: see ClientFrame.
    ClientFrame clientFrame() const {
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
        const gint children = atspi_accessible_get_child_count(window, &err);
        g_clear_error(&err);
        for (gint i = 0; i < std::min(children, 16); ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(window, i, &err);
            g_clear_error(&err);
            if (!child) continue;
            if (auto r = extents(child)) {
                const Point at{double(r->x), double(r->y)};
                out.content = out.content ? Point{std::min(out.content->x, at.x),
                                                  std::min(out.content->y, at.y)}
                                          : at;
            }
            g_object_unref(child);
        }
        g_object_unref(window);
        return out;
    }
    static AtspiCoordType coordsFor(const Placement& at) {
        return at.kind == Placement::Kind::Window ? ATSPI_COORD_TYPE_WINDOW
                                                  : ATSPI_COORD_TYPE_SCREEN;
    }
    static Rect moved(Rect r, const Placement& at) {
        if (at.kind != Placement::Kind::Window) return r;
        r.x += at.origin.x;
        r.y += at.origin.y;
        return r;
    }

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

bool hasState(AtspiAccessible* acc, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(acc);
    if (!states) return false;
    bool has = atspi_state_set_contains(states, state) &&
               !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    g_object_unref(states);
    return has;
}

// Whether the session's accessibility bus is there again: its launcher owns
// the name and hands out an address. Never starts the launcher itself.
bool a11yBusAnswers(GDBusConnection* bus) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bool ok = address && *address;
    g_variant_unref(reply);
    return ok;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(SessionLayer* session) : layer_(session) {
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    connect();
    if (const char* again = g_getenv(kRestartedEnv)) {
        if (connected_ && g_strcmp0(again, "1") == 0) base::print("已重新连接辅助功能总线\n");
        g_unsetenv(kRestartedEnv);
    }
}

void AtspiAccessibility::connect() {
    // atspi_init answers 0 on the first call and 1 when already done. A
    // failed call leaves libatspi initialised without a bus, where any
    // further call would abort the process: undo it, so that a later try
    // starts clean.
    int status = atspi_init();
    if (status > 1) {
        atspi_exit();
        return;
    }
    connected_ = true;
    bus_ = atspi_get_a11y_bus();
    if (bus_) dbus_connection_ref(bus_);
    listener_ = atspi_event_listener_new(
        reinterpret_cast<AtspiEventListenerCB>(&AtspiAccessibility::onFocusEvent), this, nullptr);
    GError* err = nullptr;
    if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        g_clear_error(&err);
    }
    // Keys typed into a Wayland client reach no X client: the application's
    // own reports of text and caret changes are the sign of typing left to
    // the session, whichever way the text is read.
    if (layer_ && layer_->wayland()) listenForChanges();
}

namespace {

// What wakes the reader besides focus events.
constexpr const char* kChangeEvents[] = {
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "window:activate",
};

}  // namespace

bool AtspiAccessibility::watchChanges() {
    if (connected_) listenForChanges();
    return connected_ && changeListener_ != nullptr;
}

void AtspiAccessibility::listenForChanges() {
    if (changeListener_) return;
    changeListener_ = atspi_event_listener_new(
        reinterpret_cast<AtspiEventListenerCB>(&AtspiAccessibility::onChangeEvent), this, nullptr);
    for (const char* name : kChangeEvents) {
        GError* err = nullptr;
        if (!atspi_event_listener_register(changeListener_, name, &err)) {
            // Without every report the reader could miss typing: it polls.
            g_clear_error(&err);
            for (const char* done : kChangeEvents) {
                if (done == name) break;
                atspi_event_listener_deregister(changeListener_, done, nullptr);
            }
            g_object_unref(changeListener_);
            changeListener_ = nullptr;
            return;
        }
    }
}

void AtspiAccessibility::onChangeEvent(void* event, void* self) {
    auto* ev = static_cast<AtspiEvent*>(event);
    auto* me = static_cast<AtspiAccessibility*>(self);
    auto& changes = me->changes_;
    const auto now = std::chrono::steady_clock::now();
    const std::string_view type = ev->type ? ev->type : "";
    // Typing seen through the application: the one sign of a key that a
    // session which shows no keys to X clients still gives.
    if (me->layer_ &&
        (type.starts_with("object:text-changed") || type.starts_with("object:text-caret-moved"))) {
        me->layer_->noteTypingSeen();
    }
    if (type.starts_with("object:text-changed")) {
        changes.text = true;
        changes.textAt = now;
    } else if (type.starts_with("object:text-selection-changed")) {
        changes.selection = true;
        changes.selectionAt = now;
    } else if (type.starts_with("object:text-caret-moved")) {
        changes.caret = true;
    } else {
        changes.focus = true;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
}

AtspiAccessibility::~AtspiAccessibility() {
    if (changeListener_) {
        for (const char* name : kChangeEvents)
            atspi_event_listener_deregister(changeListener_, name, nullptr);
        g_object_unref(changeListener_);
    }
    if (listener_) {
        GError* err = nullptr;
        atspi_event_listener_deregister(listener_, "object:state-changed:focused", &err);
        g_clear_error(&err);
        g_object_unref(listener_);
    }
    if (focused_) g_object_unref(focused_);
    if (bus_) dbus_connection_unref(bus_);
    if (session_) g_object_unref(session_);
}

void AtspiAccessibility::setBusReturnHandler(std::function<void()> handler) {
    busReturned_ = std::move(handler);
}

bool AtspiAccessibility::busUsable() {
    if (connected_ && bus_ && !dbus_connection_get_is_connected(bus_)) {
        // The accessibility bus went away (its launcher was killed or
        // crashed). Every object libatspi handed out belongs to it.
        base::print("辅助功能总线已断开，正在重连…\n");
        connected_ = false;
        busLost_ = true;
        setFocused(nullptr);
        lastBusCheck_ = std::chrono::steady_clock::now();
    }
    if (connected_) return true;
    if (returnAnswered_) return false;
    auto now = std::chrono::steady_clock::now();
    if (lastBusCheck_ != std::chrono::steady_clock::time_point{} && now - lastBusCheck_ < kBusRetry)
        return false;
    lastBusCheck_ = now;
    GDBusConnection* session = sessionBus();
    if (!session || !a11yBusAnswers(session)) return false;
    if (!busLost_) {
        // Never connected (the bus was not there at start): nothing of
        // libatspi's was handed out yet, so it can simply start again.
        connect();
        return connected_;
    }
    // libatspi keeps the old bus's application objects through
    // atspi_exit/atspi_init and then answers every call on the new bus with
    // "the application no longer exists": a running process cannot attach
    // again. Starting the program again can.
    if (busReturned_) {
        if (!returnAnswered_) busReturned_();
        returnAnswered_ = true;
    } else {
        restartProgram();
    }
    return false;
}

void AtspiAccessibility::onFocusEvent(void* event, void* self) {
    auto* ev = static_cast<AtspiEvent*>(event);
    static_cast<AtspiAccessibility*>(self)->changes_.focus = true;
    static_cast<AtspiAccessibility*>(self)->rememberFocus(ev->source, ev->detail1 != 0);
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
}

void AtspiAccessibility::rememberFocus(AtspiAccessible* source, bool focused) {
    if (!source) return;
    if (focused) {
        // Every focus change arrives twice for the same object.
        if (source == focused_) return;
        setFocused(static_cast<AtspiAccessible*>(g_object_ref(source)));
    } else if (source == focused_) {
        setFocused(nullptr);
    }
}

void AtspiAccessibility::setFocused(AtspiAccessible* acc) {
    if (focused_) g_object_unref(focused_);
    focused_ = acc;
    focusedUsable_.reset();
    // A new focus deserves a fresh look at once.
    lastSearch_ = {};
}

namespace {

bool isTextRole(Role role) {
    return role == Role::TextField || role == Role::TextArea || role == Role::SecureTextField;
}

// Whether reading from `acc` can give anything: it or one of its nearest
// ancestors is a text input or a page (what the text-ancestor walk of the
// reader looks for).
bool readable(AtspiAccessible* acc) {
    AtspiElement element(acc, nullptr);
    std::unique_ptr<Element> parent;
    const Element* current = &element;
    for (int i = 0; i < 16 && current; ++i) {
        Role role = current->role();
        if (isTextRole(role) || role == Role::WebArea) return true;
        if (role == Role::Application || role == Role::None) return false;
        parent = current->parent();
        current = parent.get();
    }
    return false;
}

}  // namespace

std::unique_ptr<Element> AtspiAccessibility::focusedElement() {
    if (!busUsable()) return nullptr;
    if (focused_ && !hasState(focused_, ATSPI_STATE_FOCUSED)) setFocused(nullptr);
    if (focused_ && !focusedUsable_) focusedUsable_ = readable(focused_);
    if (!focused_ || !*focusedUsable_) {
        // The focus event that mattered may have been missed (an application
        // restarted, events dropped), or the application marks several
        // objects focused (LibreOffice: the document panel and the
        // paragraph). Look again, but not on every poll.
        auto now = std::chrono::steady_clock::now();
        if (lastSearch_ == std::chrono::steady_clock::time_point{} ||
            now - lastSearch_ >= kSearchRetry) {
            lastSearch_ = now;
            AtspiAccessible* found = focused_ ? focusedIn(focused_) : nullptr;
            if (found && !readable(found)) {
                g_object_unref(found);
                found = nullptr;
            }
            if (!found) found = searchActiveWindow();
            if (found && (!focused_ || readable(found))) {
                auto searched = lastSearch_;
                setFocused(found);
                focusedUsable_ = readable(found);
                lastSearch_ = searched;
            } else if (found) {
                g_object_unref(found);
            }
        }
        if (!focused_) return nullptr;
    }
    // A rich web editor is read and written in the block that holds the
    // caret, with the editing host kept for selections across blocks.
    AtspiElement focused(focused_, layer_);
    if (focused.role() == Role::TextArea) {
        if (AtspiAccessible* holder = caretHolder(focused_)) {
            auto out = std::make_unique<AtspiElement>(holder, layer_, focused_);
            g_object_unref(holder);
            return out;
        }
    }
    return std::make_unique<AtspiElement>(focused_, layer_);
}

namespace {

// Of the focused objects found, in document order, the last one that can be
// read: applications mark containers focused along with the text inside
// them, and the text is what the user types in. Failing that, the first.
// Consumes the references in `found`; returns one of them or null.
AtspiAccessible* pickFocused(std::vector<AtspiAccessible*>& found) {
    AtspiAccessible* pick = nullptr;
    for (AtspiAccessible* acc : found)
        if (readable(acc)) pick = acc;
    if (!pick && !found.empty()) pick = found.front();
    for (AtspiAccessible* acc : found)
        if (acc != pick) g_object_unref(acc);
    found.clear();
    return pick;
}

constexpr guint kMaxFocusedMatches = 8;

// Depth-first search for focused objects below `node`, for applications
// that do not offer the collection interface. A focused object is searched
// further: its focused text may lie below it.
void findFocused(AtspiAccessible* node, std::vector<AtspiAccessible*>& found, int& budget,
                 int depth) {
    if (budget-- <= 0 || depth > 48) return;
    GError* err = nullptr;
    gint n = atspi_accessible_get_child_count(node, &err);
    if (err) {
        g_error_free(err);
        return;
    }
    for (gint i = 0; i < n && budget > 0 && found.size() < kMaxFocusedMatches; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
        if (err || !child) {
            g_clear_error(&err);
            if (child) g_object_unref(child);
            continue;
        }
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states) g_object_unref(states);
        if (focused) found.push_back(child);  // the list owns this reference
        if (showing || focused) findFocused(child, found, budget, depth + 1);
        if (!focused) g_object_unref(child);
    }
}

}  // namespace

// The focused object below `root` (not `root` itself); a new reference or null.
AtspiAccessible* AtspiAccessibility::focusedIn(AtspiAccessible* root) {
    std::vector<AtspiAccessible*> found;
    if (AtspiCollection* coll = atspi_accessible_get_collection_iface(root)) {
        AtspiStateSet* wanted = atspi_state_set_new(nullptr);
        atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(
            wanted, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        GError* err = nullptr;
        GArray* matches = atspi_collection_get_matches(
            coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, kMaxFocusedMatches, TRUE, &err);
        g_object_unref(rule);
        g_object_unref(wanted);
        g_object_unref(coll);
        if (!err) {
            if (matches) {
                for (guint i = 0; i < matches->len; ++i) {
                    auto* acc = g_array_index(matches, AtspiAccessible*, i);
                    if (acc == root)
                        g_object_unref(acc);
                    else
                        found.push_back(acc);
                }
                g_array_free(matches, TRUE);
            }
            return pickFocused(found);
        }
        g_error_free(err);
    }
    int budget = kMaxSearchNodes;
    findFocused(root, found, budget, 0);
    return pickFocused(found);
}

AtspiAccessible* AtspiAccessibility::searchActiveWindow() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    GError* err = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, &err);
    g_clear_error(&err);
    for (gint a = 0; a < apps && !found; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, &err);
        g_clear_error(&err);
        if (!app) continue;
        gint windows = atspi_accessible_get_child_count(app, &err);
        if (err) {
            // Not answering: skip it rather than wait on each window.
            g_clear_error(&err);
            windows = 0;
        }
        for (gint w = 0; w < windows && !found; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &err);
            g_clear_error(&err);
            if (!window) continue;
            if (hasState(window, ATSPI_STATE_ACTIVE)) found = focusedIn(window);
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

GDBusConnection* AtspiAccessibility::sessionBus() {
    if (!session_) session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return session_;
}

namespace {

std::optional<bool> readEnabled(GDBusConnection* bus, bool autoStart) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
        nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    bool enabled = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                   g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return enabled;
}

}  // namespace

void AtspiAccessibility::restartProgram() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, at, end - at);
        at = end + 1;
    }
    if (args.empty()) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    base::logLine("辅助功能总线已恢复，重新启动程序");
    g_setenv(kRestartedEnv, "1", TRUE);
    execv("/proc/self/exe", argv.data());
    // Still here: keep running blind rather than not at all, and try again later.
    g_unsetenv(kRestartedEnv);
}

bool AtspiAccessibility::isTrusted(bool prompt) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    std::optional<bool> enabled = readEnabled(bus, prompt);
    if (!enabled) return false;  // no accessibility bus to talk to
    if (*enabled || !prompt) return *enabled && connected_;
    // Linux has no permission dialog: switch the service on for this
    // session and say how to keep it on.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (reply) g_variant_unref(reply);
    g_clear_error(&err);
    if (!hintPrinted_) {
        hintPrinted_ = true;
        base::print(
            "已为本次登录开启辅助功能。要让它一直开启，请在桌面设置的辅助技术中打开，"
            "或运行：gsettings set org.gnome.desktop.interface toolkit-accessibility true\n");
    }
    return readEnabled(bus, false).value_or(false) && connected_;
}

std::optional<Point> AtspiAccessibility::pointerPosition() {
    if (!layer_) return std::nullopt;
    return layer_->pointer();
}

}  // namespace mivra::platform::linux_desktop
