#include "desktop/atspi_reader.hpp"

#include <atspi/atspi.h>

namespace mivra::testing {

namespace {

AxObject wrap(AtspiAccessible* a) {
    if (!a) return {};
    return AxObject(a, [](AtspiAccessible* p) { g_object_unref(p); });
}

std::string takeString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Offsets of byte position `bytes` of `s` counted in characters and in
// UTF-16 units.
std::pair<int, int> unitsBefore(const std::string& s, size_t bytes) {
    int chars = 0, utf16 = 0;
    for (size_t i = 0; i < bytes && i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        ++chars;
        utf16 += c >= 0xF0 ? 2 : 1;
    }
    return {chars, utf16};
}

AxInfo info(AtspiAccessible* a) {
    AxInfo i;
    i.role = takeString(atspi_accessible_get_role_name(a, nullptr));
    i.name = takeString(atspi_accessible_get_name(a, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
        i.editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
        i.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        g_object_unref(states);
    }
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        GError* err = nullptr;
        gchar* s = atspi_text_get_text(t, 0, -1, &err);
        if (!err)
            i.text = takeString(s);
        else
            g_free(s);
        if (err) g_error_free(err);
        g_object_unref(t);
    }
    return i;
}

AxObject find(AtspiAccessible* a, const std::function<bool(const AxInfo&)>& match, int depth,
              int& budget) {
    if (--budget < 0) return {};
    if (match(info(a))) return wrap(static_cast<AtspiAccessible*>(g_object_ref(a)));
    if (depth <= 0) return {};
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n && budget >= 0; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        AxObject found = find(child, match, depth - 1, budget);
        g_object_unref(child);
        if (found) return found;
    }
    return {};
}

void findAll(AtspiAccessible* a, const std::function<bool(const AxInfo&)>& match, int depth,
             int& budget, std::vector<AxObject>& out) {
    if (--budget < 0) return;
    if (match(info(a))) {
        out.push_back(wrap(static_cast<AtspiAccessible*>(g_object_ref(a))));
        return;
    }
    if (depth <= 0) return;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n && budget >= 0; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        findAll(child, match, depth - 1, budget, out);
        g_object_unref(child);
    }
}

}  // namespace

std::vector<AxObject> axFindAll(const AxObject& root,
                                const std::function<bool(const AxInfo&)>& match, int maxDepth) {
    std::vector<AxObject> out;
    if (!root) return out;
    int budget = 20000;
    findAll(root.get(), match, maxDepth, budget, out);
    return out;
}

void axInit() {
    static bool done = false;
    if (done) return;
    done = true;
    atspi_init();
    // Applications under test answer slowly while they lay out a page or
    // load a document on a machine shared with a build.
    atspi_set_timeout(10000, 30000);
}

AxObject axApplication(const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return {};
    AxObject found;
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        // A restarted application keeps no stale copy in the cache.
        atspi_accessible_clear_cache(app);
        if (takeString(atspi_accessible_get_name(app, nullptr)) == name)
            found = wrap(static_cast<AtspiAccessible*>(g_object_ref(app)));
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

AxObject axFind(const AxObject& root, const std::function<bool(const AxInfo&)>& match,
                int maxDepth) {
    if (!root) return {};
    int budget = 20000;
    return find(root.get(), match, maxDepth, budget);
}

std::optional<std::string> axText(const AxObject& o) {
    if (!o) return std::nullopt;
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return std::nullopt;
    GError* err = nullptr;
    gchar* s = atspi_text_get_text(t, 0, -1, &err);
    g_object_unref(t);
    if (err) {
        g_error_free(err);
        g_free(s);
        return std::nullopt;
    }
    return takeString(s);
}

int axCharacterCount(const AxObject& o) {
    if (!o) return -1;
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return -1;
    GError* err = nullptr;
    const int n = atspi_text_get_character_count(t, &err);
    g_object_unref(t);
    if (err) {
        g_error_free(err);
        return -1;
    }
    return n;
}

int axCaret(const AxObject& o) {
    if (!o) return -1;
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return -1;
    GError* err = nullptr;
    const int at = atspi_text_get_caret_offset(t, &err);
    g_object_unref(t);
    if (err) {
        g_error_free(err);
        return -1;
    }
    return at;
}

bool axGrabFocus(const AxObject& o) {
    if (!o) return false;
    AtspiComponent* c = atspi_accessible_get_component_iface(o.get());
    if (!c) return false;
    GError* err = nullptr;
    const bool ok = atspi_component_grab_focus(c, &err);
    g_object_unref(c);
    if (err) g_error_free(err);
    return ok;
}

bool axFocused(const AxObject& o) {
    if (!o) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(o.get());
    if (!states) return false;
    const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return focused;
}

std::optional<std::pair<int, int>> axFindRange(const AxObject& o, const std::string& needle) {
    const auto text = axText(o);
    if (!text) return std::nullopt;
    const size_t at = text->find(needle);
    if (at == std::string::npos) return std::nullopt;
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return std::nullopt;
    const auto [chars, utf16] = unitsBefore(*text, at);
    const auto [charLen, utf16Len] = unitsBefore(needle, needle.size());
    std::optional<std::pair<int, int>> found;
    for (auto [start, length] : {std::pair{chars, charLen}, std::pair{utf16, utf16Len}}) {
        GError* err = nullptr;
        gchar* s = atspi_text_get_text(t, start, start + length, &err);
        const bool same = !err && s && needle == s;
        g_free(s);
        if (err) g_error_free(err);
        if (same) {
            found = std::pair{start, start + length};
            break;
        }
    }
    g_object_unref(t);
    return found;
}

std::optional<AxBox> axCharacterBox(const AxObject& o, int offset) {
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return std::nullopt;
    std::optional<AxBox> box;
    // Firefox answers -1 until it has laid the text out for the question.
    for (int attempt = 0; attempt < 10 && !box; ++attempt) {
        if (attempt) g_usleep(20 * 1000);
        GError* err = nullptr;
        AtspiRect* r = atspi_text_get_character_extents(t, offset, ATSPI_COORD_TYPE_SCREEN, &err);
        if (err) {
            g_error_free(err);
            break;
        }
        if (r && r->width > 0 && r->height > 0) box = AxBox{r->x, r->y, r->width, r->height};
        g_free(r);
    }
    g_object_unref(t);
    return box;
}

std::optional<std::string> axAttributeAt(const AxObject& o, int offset, const std::string& key) {
    if (!o) return std::nullopt;
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return std::nullopt;
    GError* err = nullptr;
    gint start = 0, end = 0;
    GHashTable* attrs = atspi_text_get_attribute_run(t, offset, FALSE, &start, &end, &err);
    g_object_unref(t);
    if (err) g_error_free(err);
    if (!attrs) return std::nullopt;
    std::optional<std::string> value;
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key.c_str()))) value = v;
    g_hash_table_unref(attrs);
    return value;
}

}  // namespace mivra::testing
