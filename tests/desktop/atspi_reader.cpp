/*
 * Looks into other programs' windows through the AT-SPI accessibility interface, reads their text
 * and finds where it sits on the screen. axInit comes first; a test then gets an application from
 * axApplication, narrows it to one object with axFind or axTextHolder, and passes that object to
 * the functions that read text, caret, focus or attributes. Objects travel as AxObject handles
 * that release their reference themselves, and failures come back as empty values, false or -1.
 * Where a toolkit refuses screen coordinates, Xlib supplies the window's position.
 */
#include "desktop/atspi_reader.hpp"

#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <algorithm>

namespace mivra::testing {

namespace {

// A spreadsheet's grid answers a child count of 2^31 and builds a cell for
// every child asked for: no walk goes below an object that manages its
// descendants and has more than this many children (Writer's document
// manages its paragraphs too, and has a few), and none reads more than this
// many children of any object.
constexpr int kMaxChildren = 1000;

bool managesDescendants(AtspiAccessible* a) {
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    if (!states) return false;
    const bool manages = atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
    g_object_unref(states);
    return manages;
}

// The children a walk may visit.
int walkableChildren(AtspiAccessible* a) {
    // A failed count is -1, which passes through and makes the callers' loops run zero times. 3000
    // children give 0 if the object manages its descendants and 1000 if not; 40 give 40 either
    // way, without the state being asked for.
    const int n = atspi_accessible_get_child_count(a, nullptr);
    if (n > kMaxChildren && managesDescendants(a)) return 0;
    return std::min(n, kMaxChildren);
}

// Takes over one reference, which the handle's deleter gives back. A caller whose pointer is
// released elsewhere must take a reference of its own first, as find does with g_object_ref.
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
        // A lead byte from 0xF0 up starts a character beyond U+FFFF, which UTF-16 writes as a
        // surrogate pair. An a, an é and an emoji take 1+2+4 bytes, so bytes=7 gives {3, 4}.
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
    // text is set only when the object has a text interface and the read succeeds, so a matcher
    // can tell an empty text from none.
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

// Depth-first search that tests an object before its children. budget is shared by the whole
// recursion and counts the objects tested, which bounds the calls made to the other program; at
// depth 0 only the object itself is tested.
AxObject find(AtspiAccessible* a, const std::function<bool(const AxInfo&)>& match, int depth,
              int& budget) {
    if (--budget < 0) return {};
    if (match(info(a))) return wrap(static_cast<AtspiAccessible*>(g_object_ref(a)));
    if (depth <= 0) return {};
    const int n = walkableChildren(a);
    for (int i = 0; i < n && budget >= 0; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        AxObject found = find(child, match, depth - 1, budget);
        // A match holds its own reference, so the child's can be dropped whether or not something
        // was found.
        g_object_unref(child);
        if (found) return found;
    }
    return {};
}

// The same walk as find, but it carries on with the siblings after a match. Nothing below a match
// is searched, so nested matches are not reported.
void findAll(AtspiAccessible* a, const std::function<bool(const AxInfo&)>& match, int depth,
             int& budget, std::vector<AxObject>& out) {
    if (--budget < 0) return;
    if (match(info(a))) {
        out.push_back(wrap(static_cast<AtspiAccessible*>(g_object_ref(a))));
        return;
    }
    if (depth <= 0) return;
    const int n = walkableChildren(a);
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
    // When the budget runs out, the matches collected so far are returned with no sign that the
    // walk was cut short.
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

// Returns the first application on the desktop with exactly this name, or an empty handle while
// there is none, so callers can poll it.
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

// nullopt means no object, no text interface or a failed read; an empty text is an empty string.
// Embedded children show only as U+FFFC here, which axContent resolves.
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

namespace {

const std::string kEmbedded = "\xEF\xBF\xBC";  // U+FFFC, where a child object sits

bool isParagraph(AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PARAGRAPH;
}

}  // namespace

// Replaces the placeholders in the text with the content of the child objects, recursively. "Hi "
// and a placeholder for a child reading Bob give "Hi Bob"; two placeholders in a row for the
// paragraphs one and two give one, a line break, two.
std::optional<std::string> axContent(const AxObject& o) {
    auto text = axText(o);
    if (!text || text->find(kEmbedded) == std::string::npos) return text;
    AtspiHypertext* h = atspi_accessible_get_hypertext_iface(o.get());
    if (!h) return text;
    const int links = atspi_hypertext_get_n_links(h, nullptr);
    std::string out;
    // Placeholders and links are paired by order: the first U+FFFC takes link 0, the next link 1.
    // Once the links are used up, further placeholders are copied like ordinary text.
    int link = 0;
    bool afterParagraph = false;
    for (size_t at = 0; at < text->size();) {
        if (text->compare(at, kEmbedded.size(), kEmbedded) != 0 || link >= links) {
            out += (*text)[at++];
            afterParagraph = false;
            continue;
        }
        at += kEmbedded.size();
        AxObject child;
        if (AtspiHyperlink* l = atspi_hypertext_get_link(h, link++, nullptr)) {
            child = wrap(atspi_hyperlink_get_object(l, 0, nullptr));
            g_object_unref(l);
        }
        // The link was counted above even if it has no object, so later placeholders keep their
        // pairing.
        if (!child) {
            out += kEmbedded;
            afterParagraph = false;
            continue;
        }
        const bool paragraph = isParagraph(child.get());
        // The line break goes only between paragraphs that touch; text copied in between clears
        // the flag.
        if (paragraph && afterParagraph) out += '\n';
        out += axContent(child).value_or(kEmbedded);
        afterParagraph = paragraph;
    }
    g_object_unref(h);
    return out;
}

// Searches each object's own text with the placeholders unexpanded, so a needle that runs across
// an embedded child is not found. The first match in depth-first order is returned.
AxObject axTextHolder(const AxObject& root, const std::string& needle) {
    if (!root) return {};
    if (axText(root).value_or("").find(needle) != std::string::npos) return root;
    return axFind(
        root, [&](const AxInfo& i) { return i.text && i.text->find(needle) != std::string::npos; });
}

// Asks the table interface for the cell directly, so kMaxChildren does not limit which cells can
// be reached. Rows and columns count from 0.
AxObject axTableCell(const AxObject& table, int row, int column) {
    if (!table) return {};
    AtspiTable* t = atspi_accessible_get_table_iface(table.get());
    if (!t) return {};
    AxObject cell = wrap(atspi_table_get_accessible_at(t, row, column, nullptr));
    g_object_unref(t);
    return cell;
}

int axProcessId(const AxObject& o) {
    if (!o) return -1;
    GError* err = nullptr;
    const guint pid = atspi_accessible_get_process_id(o.get(), &err);
    if (err) {
        g_error_free(err);
        return -1;
    }
    return int(pid);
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

// An offset may count characters or UTF-16 units depending on the toolkit, so both are tried and
// the text read back decides. In an emoji, a space and ok, the needle ok starts at byte 5, which
// is character 2 or UTF-16 unit 3: [2, 4) is tried first, then [3, 5). Only the first occurrence
// of needle is considered.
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

namespace {

// The window object (frame, dialog, ...) an object lives in: the ancestor
// whose parent is the application.
AxObject topLevel(AtspiAccessible* a) {
    AxObject at = wrap(static_cast<AtspiAccessible*>(g_object_ref(a)));
    // The bound ends the climb if the chain of parents does not reach an application.
    for (int depth = 0; depth < 100; ++depth) {
        AxObject parent = wrap(atspi_accessible_get_parent(at.get(), nullptr));
        if (!parent) return {};
        if (atspi_accessible_get_role(parent.get(), nullptr) == ATSPI_ROLE_APPLICATION) return at;
        at = parent;
    }
    return {};
}

std::string xWindowName(Display* d, Window w) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The length limit counts 32-bit units, so up to 16384 bytes of the title are read. A property
    // that is missing or of another type leaves name empty for the WM_NAME fallback below.
    if (XGetWindowProperty(d, w, netName, 0, 4096, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (name.empty()) {
        char* legacy = nullptr;
        if (XFetchName(d, w, &legacy) && legacy) {
            name = legacy;
            XFree(legacy);
        }
    }
    return name;
}

// The shown X window called `name`, among the root's children and theirs (a
// window manager's frame holds the client one level down): its place on the
// screen and its size.
std::optional<AxBox> xWindowNamed(Display* d, Window parent, const std::string& name, int depth) {
    Window root = 0, ignored = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, parent, &root, &ignored, &children, &n)) return std::nullopt;
    std::optional<AxBox> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes attrs;
        // A window that is not viewable is skipped with everything inside it, so a hidden window
        // of the same title cannot be picked.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
        if (xWindowName(d, children[i]) == name) {
            int x = 0, y = 0;
            Window child = 0;
            // attrs holds a position relative to the parent, which may be a window manager's
            // frame, so the window's own corner is translated to the root instead.
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
            found = AxBox{x, y, attrs.width, attrs.height};
        } else if (depth > 0) {
            found = xWindowNamed(d, children[i], name, depth - 1);
        }
    }
    if (children) XFree(children);
    return found;
}

// A box in window coordinates moved onto the screen. GTK 4 counts them
// from its window's content, which sits inside the X window by the margin
// it keeps for client-side shadows, the same on every side; the frame's
// size is the content's.
std::optional<AxBox> windowToScreen(AtspiAccessible* a, AxBox box) {
    const AxObject frame = topLevel(a);
    if (!frame) return std::nullopt;
    AtspiComponent* c = atspi_accessible_get_component_iface(frame.get());
    if (!c) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* content = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, &err);
    g_object_unref(c);
    if (err) g_error_free(err);
    if (!content) return std::nullopt;
    const AxBox inner{content->x, content->y, content->width, content->height};
    g_free(content);
    const std::string name = takeString(atspi_accessible_get_name(frame.get(), nullptr));
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    // The frame's accessible name is the only tie to its X window, so the titles of visible
    // windows must differ: the first match is used. Depth 2 covers the root's children and two
    // levels below them.
    const auto window = xWindowNamed(d, DefaultRootWindow(d), name, 2);
    XCloseDisplay(d);
    if (!window) return std::nullopt;
    // Half the difference in size is the margin on one side. An X window at (100, 50) of 452x352
    // around content of 400x300 has a margin of 26, so a box at (10, 20) moves to (136, 96).
    box.x += window->x + (window->width - inner.width) / 2;
    box.y += window->y + (window->height - inner.height) / 2;
    return box;
}

}  // namespace

std::optional<AxBox> axCharacterBox(const AxObject& o, int offset) {
    AtspiText* t = atspi_accessible_get_text_iface(o.get());
    if (!t) return std::nullopt;
    std::optional<AxBox> box;
    // GTK 4 refuses screen coordinates: then window ones, placed by the
    // window.
    AtspiCoordType space = ATSPI_COORD_TYPE_SCREEN;
    // Firefox answers -1 until it has laid the text out for the question.
    for (int attempt = 0; attempt < 50 && !box; ++attempt) {
        // With at most 50 tries the pauses add up to about a second. The first error switches to
        // window coordinates and uses up one try, a second error ends the loop, and an answer
        // without a positive size is asked for again.
        if (attempt) g_usleep(20 * 1000);
        GError* err = nullptr;
        AtspiRect* r = atspi_text_get_character_extents(t, offset, space, &err);
        if (err) {
            g_error_free(err);
            g_free(r);
            if (space == ATSPI_COORD_TYPE_WINDOW) break;
            space = ATSPI_COORD_TYPE_WINDOW;
            continue;
        }
        if (r && r->width > 0 && r->height > 0) box = AxBox{r->x, r->y, r->width, r->height};
        g_free(r);
    }
    g_object_unref(t);
    if (box && space == ATSPI_COORD_TYPE_WINDOW) return windowToScreen(o.get(), *box);
    return box;
}

// The FALSE argument leaves default attributes out of the answer, so nullopt can also mean that
// the text merely has the default for key.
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
    // The value is copied before the table that owns it is released.
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key.c_str()))) value = v;
    g_hash_table_unref(attrs);
    return value;
}

}  // namespace mivra::testing
