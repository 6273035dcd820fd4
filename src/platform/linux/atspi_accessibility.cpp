#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/utf.hpp"
#include "platform/linux/text_offsets.hpp"
#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// Every call into another application waits at most this long, so a hung
// application costs the main loop a bounded pause, not a freeze.
constexpr int kCallTimeoutMs = 750;
constexpr int kStartupTimeoutMs = 1500;
// The active-window search is a fallback; when it finds nothing, do not
// repeat it on every poll.
constexpr auto kSearchRetry = std::chrono::milliseconds(1000);
// Bounds for walks over another application's tree.
constexpr int kMaxSearchNodes = 600;
constexpr int kMaxWebNodes = 400;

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

bool isChromium(AtspiAccessible* acc) {
    GError* err = nullptr;
    gchar* name = atspi_accessible_get_toolkit_name(acc, &err);
    g_clear_error(&err);
    bool chromium = name && g_ascii_strncasecmp(name, "chrom", 5) == 0;
    g_free(name);
    return chromium;
}

class AtspiElement final : public Element {
  public:
    explicit AtspiElement(AtspiAccessible* acc) : acc_(acc) { g_object_ref(acc_); }
    ~AtspiElement() override { g_object_unref(acc_); }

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
        auto own = ownSelection(text.get());
        if (!own) return std::nullopt;
        // A web page's own text holds one U+FFFC per child object; the words
        // the user selected live in the paragraphs below it.
        if (role_ == Role::WebArea && own->find("\xEF\xBF\xBC") != std::string::npos)
            return descendantSelection();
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
            AtspiRange* r = atspi_text_get_selection(text.get(), 0, &err);
            if (!check(err) || !r) return std::nullopt;
            start = std::min(r->start_offset, r->end_offset);
            end = std::max(r->start_offset, r->end_offset);
            g_free(r);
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
        GError* err = nullptr;
        AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err);
        if (!check(err) || !r) return std::nullopt;
        Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
        g_free(r);
        if (out.width < 0 || out.height < 0) return std::nullopt;
        return out;
    }

    std::unique_ptr<Element> parent() const override {
        if (dead_) return nullptr;
        GError* err = nullptr;
        AtspiAccessible* p = atspi_accessible_get_parent(acc_, &err);
        if (!check(err) || !p) {
            if (p) g_object_unref(p);
            return nullptr;
        }
        auto out = std::make_unique<AtspiElement>(p);
        g_object_unref(p);
        return out;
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
        // Chromium reads code points but, after a character outside the BMP,
        // places selections as if given UTF-16 units: check and redo.
        if (hasAstral(*current) && isChromium(acc_) && !selectionIs(text.get(), start, end))
            return select(text.get(), gint(range.location), gint(range.location + range.length));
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
            case ATSPI_ROLE_PARAGRAPH:
            case ATSPI_ROLE_DOCUMENT_TEXT:
                role_ = editable_ ? Role::TextArea : Role::Other;
                break;
            case ATSPI_ROLE_DOCUMENT_WEB:
                role_ = Role::WebArea;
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

    // "" when nothing is selected; nullopt when it cannot be read.
    std::optional<std::string> ownSelection(AtspiText* text) const {
        GError* err = nullptr;
        gint n = atspi_text_get_n_selections(text, &err);
        if (!check(err)) return std::nullopt;
        std::string out;
        for (gint i = 0; i < n; ++i) {
            AtspiRange* r = atspi_text_get_selection(text, i, &err);
            if (!check(err) || !r) return std::nullopt;
            gint a = std::min(r->start_offset, r->end_offset);
            gint b = std::max(r->start_offset, r->end_offset);
            g_free(r);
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

    // The selected text of the page's text objects, in document order.
    std::string descendantSelection() const {
        std::string out;
        int budget = kMaxWebNodes;
        collectSelection(acc_, out, budget, 0);
        return out;
    }

    void collectSelection(AtspiAccessible* node, std::string& out, int& budget, int depth) const {
        if (budget-- <= 0 || depth > 32) return;
        GError* err = nullptr;
        gint n = atspi_accessible_get_child_count(node, &err);
        if (err) {
            g_error_free(err);
            return;
        }
        for (gint i = 0; i < n && budget > 0; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
            if (err || !child) {
                g_clear_error(&err);
                if (child) g_object_unref(child);
                continue;
            }
            if (AtspiText* text = atspi_accessible_get_text_iface(child)) {
                gint sels = atspi_text_get_n_selections(text, &err);
                g_clear_error(&err);
                for (gint s = 0; s < sels; ++s) {
                    AtspiRange* r = atspi_text_get_selection(text, s, &err);
                    g_clear_error(&err);
                    if (!r) continue;
                    gint a = std::min(r->start_offset, r->end_offset);
                    gint b = std::max(r->start_offset, r->end_offset);
                    g_free(r);
                    if (a == b) continue;
                    gchar* piece = atspi_text_get_text(text, a, b, &err);
                    g_clear_error(&err);
                    if (piece) {
                        std::string p = piece;
                        // Skip the placeholders of nested objects; their
                        // text is collected from the objects themselves.
                        std::string clean;
                        for (size_t k = 0; k < p.size(); ++k) {
                            if (p.compare(k, 3, "\xEF\xBF\xBC") == 0) {
                                k += 2;
                                continue;
                            }
                            clean.push_back(p[k]);
                        }
                        if (!clean.empty()) {
                            if (!out.empty() && out.back() != '\n') out += "\n";
                            out += clean;
                        }
                    }
                    g_free(piece);
                }
                g_object_unref(text);
            }
            collectSelection(child, out, budget, depth + 1);
            g_object_unref(child);
        }
    }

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
        AtspiRange* r = atspi_text_get_selection(text, 0, &err);
        if (!check(err) || !r) return false;
        bool same = std::min(r->start_offset, r->end_offset) == start &&
                    std::max(r->start_offset, r->end_offset) == end;
        g_free(r);
        return same;
    }

    AtspiAccessible* acc_;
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

}  // namespace

AtspiAccessibility::AtspiAccessibility(X11Connection* x11) : x11_(x11) {
    // atspi_init answers 0 on the first call and 1 when already done.
    connected_ = atspi_init() <= 1;
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    if (!connected_) return;
    listener_ = atspi_event_listener_new(
        reinterpret_cast<AtspiEventListenerCB>(&AtspiAccessibility::onFocusEvent), this, nullptr);
    GError* err = nullptr;
    if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        g_clear_error(&err);
    }
}

AtspiAccessibility::~AtspiAccessibility() {
    if (listener_) {
        GError* err = nullptr;
        atspi_event_listener_deregister(listener_, "object:state-changed:focused", &err);
        g_clear_error(&err);
        g_object_unref(listener_);
    }
    if (focused_) g_object_unref(focused_);
    if (session_) g_object_unref(session_);
}

void AtspiAccessibility::onFocusEvent(void* event, void* self) {
    auto* ev = static_cast<AtspiEvent*>(event);
    static_cast<AtspiAccessibility*>(self)->rememberFocus(ev->source, ev->detail1 != 0);
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
}

void AtspiAccessibility::rememberFocus(AtspiAccessible* source, bool focused) {
    if (!source) return;
    if (focused) {
        // Every focus change arrives twice for the same object.
        if (source == focused_) return;
        if (focused_) g_object_unref(focused_);
        focused_ = static_cast<AtspiAccessible*>(g_object_ref(source));
        lastFailedSearch_ = {};
    } else if (source == focused_) {
        g_object_unref(focused_);
        focused_ = nullptr;
    }
}

std::unique_ptr<Element> AtspiAccessibility::focusedElement() {
    if (!connected_) return nullptr;
    if (focused_ && !hasState(focused_, ATSPI_STATE_FOCUSED)) {
        g_object_unref(focused_);
        focused_ = nullptr;
    }
    if (!focused_) {
        auto now = std::chrono::steady_clock::now();
        if (lastFailedSearch_ != std::chrono::steady_clock::time_point{} &&
            now - lastFailedSearch_ < kSearchRetry)
            return nullptr;
        focused_ = searchActiveWindow();
        lastFailedSearch_ = focused_ ? std::chrono::steady_clock::time_point{} : now;
        if (!focused_) return nullptr;
    }
    return std::make_unique<AtspiElement>(focused_);
}

namespace {

// Depth-first search for the focused object below `node`, for applications
// that do not offer the collection interface.
AtspiAccessible* findFocused(AtspiAccessible* node, int& budget, int depth) {
    if (budget-- <= 0 || depth > 48) return nullptr;
    GError* err = nullptr;
    gint n = atspi_accessible_get_child_count(node, &err);
    if (err) {
        g_error_free(err);
        return nullptr;
    }
    for (gint i = 0; i < n && budget > 0; ++i) {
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
        if (focused) return child;
        AtspiAccessible* found = showing ? findFocused(child, budget, depth + 1) : nullptr;
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

AtspiAccessible* focusedInWindow(AtspiAccessible* window) {
    if (AtspiCollection* coll = atspi_accessible_get_collection_iface(window)) {
        AtspiStateSet* wanted = atspi_state_set_new(nullptr);
        atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(
            wanted, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        GError* err = nullptr;
        GArray* matches = atspi_collection_get_matches(
            coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
        g_object_unref(rule);
        g_object_unref(wanted);
        g_object_unref(coll);
        if (!err) {
            AtspiAccessible* found = nullptr;
            if (matches && matches->len > 0)
                found = static_cast<AtspiAccessible*>(
                    g_object_ref(g_array_index(matches, AtspiAccessible*, 0)));
            if (matches) {
                for (guint i = 0; i < matches->len; ++i)
                    g_object_unref(g_array_index(matches, AtspiAccessible*, i));
                g_array_free(matches, TRUE);
            }
            return found;
        }
        g_error_free(err);
    }
    int budget = kMaxSearchNodes;
    return findFocused(window, budget, 0);
}

}  // namespace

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
            if (hasState(window, ATSPI_STATE_ACTIVE)) found = focusedInWindow(window);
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
    if (!x11_) return std::nullopt;
    return x11_->pointer();
}

}  // namespace mivra::platform::linux_desktop
