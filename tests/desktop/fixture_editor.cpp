// A small GTK 3 editor that the desktop tests drive: an entry, a password
// entry and a multi-line text view, plus a line-based control channel on
// stdin so a test can arrange state without synthesising every keystroke.
//
// Commands (one per line, answered with "ok" or "error <why>"):
//   focus entry|password|view      present the window and focus a widget
//   set entry|password|view TEXT   replace the widget's text (\n = newline)
//   fill view BYTES                fill the text view with that much prose
//   get entry|view                 answers "text TEXT" (\n escaped)
//   select entry START END         select characters [START, END)
//   selection entry|view           answers "selection START END" in characters
//   caret-line view                answers "rect X Y W H": the caret's line from
//                                  its start to the caret, root coordinates
//   editable entry on|off          off refuses every change to the entry
//   copy TEXT                      own the CLIPBOARD with TEXT
//   copy-secret TEXT               the same, marked as a password manager secret
//   copy-secret-slow TEXT          the same, but the mark is answered after 1.5 s
//   copy-image TEXT                own the CLIPBOARD with TEXT and a small image/png
//   fetch-clipboard                start fetching the CLIPBOARD's targets and its image/png
//   fetched                        answers "fetched TARGET... png=HEX" once that fetch
//                                  finished, "fetched pending" before
//   edits view                     answers "edits E;E;..." for the buffer's changes since
//                                  the last ask: "-START:END" deleted, "+POS:TEXT" inserted
//   paste-count                    answers "pastes N": clipboard pastes into the entry
//   keys                           answers "keys N": key presses seen by the window
//   chatter view N                 append a line to the text view N times a second
//                                  (0 stops), as a log window or a chat does
//   quit
#include <gtk/gtk.h>
#include <stdio.h>

#include <string>

namespace {

struct Editor {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* password = nullptr;
    GtkWidget* view = nullptr;
    std::string clipboardText;
    bool clipboardSecret = false;
    bool slowHint = false;
    std::string fetched;  // result of fetch-clipboard; empty while pending
    std::string targetsSeen;
    std::string edits;
    int pastes = 0;
    int keys = 0;
};

Editor editor;

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out.push_back(c == 'n' ? '\n' : c);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

void reply(const std::string& line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

GtkWidget* widgetNamed(const std::string& name) {
    if (name == "entry") return editor.entry;
    if (name == "password") return editor.password;
    if (name == "view") return editor.view;
    return nullptr;
}

const guchar kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d};

void clipboardGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    if (info == 1) {
        // A busy password manager: the question "is this a secret?" is
        // answered late.
        if (editor.slowHint) g_usleep(1500 * 1000);
        gtk_selection_data_set(data, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 8,
                               reinterpret_cast<const guchar*>("secret"), 6);
        return;
    }
    if (info == 2) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8, kPng,
                               sizeof kPng);
        return;
    }
    gtk_selection_data_set_text(data, editor.clipboardText.c_str(), -1);
}

std::string hex(const guchar* bytes, gint length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (gint i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

void onFetchedImage(GtkClipboard*, GtkSelectionData* data, gpointer) {
    gint length = 0;
    const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    editor.fetched = editor.targetsSeen + "png=" + (bytes && length > 0 ? hex(bytes, length) : "");
}

void onFetchedTargets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer) {
    std::string names;
    for (gint i = 0; i < n; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        std::string s = name ? name : "";
        g_free(name);
        // Only the forms the tests care about, in a fixed order.
        if (s == "UTF8_STRING" || s == "image/png") names += s + " ";
    }
    editor.targetsSeen = names;
    gtk_clipboard_request_contents(cb, gdk_atom_intern_static_string("image/png"), onFetchedImage,
                                   nullptr);
}

void onInsert(GtkTextBuffer*, GtkTextIter* at, gchar* text, gint length, gpointer) {
    editor.edits += "+" + std::to_string(gtk_text_iter_get_offset(at)) + ":" +
                    std::string(text, size_t(length)) + ";";
}

void onDelete(GtkTextBuffer*, GtkTextIter* start, GtkTextIter* end, gpointer) {
    editor.edits += "-" + std::to_string(gtk_text_iter_get_offset(start)) + ":" +
                    std::to_string(gtk_text_iter_get_offset(end)) + ";";
}

void clipboardClear(GtkClipboard*, gpointer) {}

void ownClipboard(const std::string& text, bool secret, bool image = false) {
    editor.clipboardText = text;
    editor.clipboardSecret = secret;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    if (secret)
        gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0, 1);
    if (image) gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 2);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_with_data(cb, targets, guint(n), clipboardGet, clipboardClear, nullptr);
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
}

void fillView(size_t bytes) {
    static const char* kSentence = "The quick brown fox jumps over the lazy dog near the river. ";
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        text += kSentence;
        if (text.size() % 7 == 0) text += "\n";
    }
    text.resize(bytes);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor.view)), text.c_str(),
                             -1);
}

AtkObject* claimingFocus = nullptr;
AtkStateSet* (*windowStateSet)(AtkObject*) = nullptr;

AtkStateSet* claimedStateSet(AtkObject* acc) {
    AtkStateSet* set = windowStateSet(acc);
    if (acc == claimingFocus) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
    return set;
}

guint chatterTimer = 0;
unsigned chatterLines = 0;

gboolean appendChatter(gpointer) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor.view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    const std::string line = "line " + std::to_string(++chatterLines) + " of the log\n";
    gtk_text_buffer_insert(buffer, &end, line.c_str(), -1);
    return G_SOURCE_CONTINUE;
}

void handle(const std::string& line) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string arg = rest.substr(0, sp2);
    std::string tail = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);

    if (cmd == "quit") {
        reply("ok");
        gtk_main_quit();
        return;
    }
    if (cmd == "focus") {
        GtkWidget* w = widgetNamed(arg);
        if (!w) return reply("error unknown widget");
        gtk_window_present(GTK_WINDOW(editor.window));
        gtk_widget_grab_focus(w);
        return reply("ok");
    }
    if (cmd == "set") {
        GtkWidget* w = widgetNamed(arg);
        if (!w) return reply("error unknown widget");
        std::string text = unescape(tail);
        if (GTK_IS_ENTRY(w))
            gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
        else
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
        return reply("ok");
    }
    if (cmd == "chatter" && arg == "view") {
        if (chatterTimer) g_source_remove(chatterTimer);
        chatterTimer = 0;
        const unsigned perSecond = unsigned(std::stoul(tail));
        if (perSecond > 0) chatterTimer = g_timeout_add(1000 / perSecond, appendChatter, nullptr);
        return reply("ok");
    }
    if (cmd == "fill" && arg == "view") {
        fillView(size_t(std::stoul(tail)));
        return reply("ok");
    }
    if (cmd == "get") {
        GtkWidget* w = widgetNamed(arg);
        if (!w) return reply("error unknown widget");
        std::string text;
        if (GTK_IS_ENTRY(w)) {
            text = gtk_entry_get_text(GTK_ENTRY(w));
        } else {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter s, e;
            gtk_text_buffer_get_bounds(b, &s, &e);
            char* t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
            text = t;
            g_free(t);
        }
        return reply("text " + escape(text));
    }
    if (cmd == "select" && arg == "entry") {
        auto sp3 = tail.find(' ');
        int start = std::stoi(tail.substr(0, sp3));
        int end = std::stoi(tail.substr(sp3 + 1));
        gtk_editable_select_region(GTK_EDITABLE(editor.entry), start, end);
        return reply("ok");
    }
    if (cmd == "selection") {
        GtkWidget* w = widgetNamed(arg);
        if (!w) return reply("error unknown widget");
        int start = 0, end = 0;
        if (GTK_IS_ENTRY(w)) {
            if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(w), &start, &end))
                start = end = gtk_editable_get_position(GTK_EDITABLE(w));
        } else {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter s, e;
            gtk_text_buffer_get_selection_bounds(b, &s, &e);
            start = gtk_text_iter_get_offset(&s);
            end = gtk_text_iter_get_offset(&e);
        }
        return reply("selection " + std::to_string(start) + " " + std::to_string(end));
    }
    if (cmd == "caret-line" && arg == "view") {
        // GTK's own layout, not what the accessibility bridge reports.
        GtkTextView* tv = GTK_TEXT_VIEW(editor.view);
        GtkTextBuffer* b = gtk_text_view_get_buffer(tv);
        GtkTextIter caret, start;
        gtk_text_buffer_get_iter_at_mark(b, &caret, gtk_text_buffer_get_insert(b));
        start = caret;
        gtk_text_view_backward_display_line_start(tv, &start);
        GdkRectangle a, c;
        gtk_text_view_get_iter_location(tv, &start, &a);
        gtk_text_view_get_iter_location(tv, &caret, &c);
        int ax = 0, ay = 0, cx = 0, cy = 0, ox = 0, oy = 0;
        gtk_text_view_buffer_to_window_coords(tv, GTK_TEXT_WINDOW_TEXT, a.x, a.y, &ax, &ay);
        gtk_text_view_buffer_to_window_coords(tv, GTK_TEXT_WINDOW_TEXT, c.x, c.y, &cx, &cy);
        gdk_window_get_origin(gtk_text_view_get_window(tv, GTK_TEXT_WINDOW_TEXT), &ox, &oy);
        return reply("rect " + std::to_string(ox + ax) + " " + std::to_string(oy + ay) + " " +
                     std::to_string(cx - ax) + " " + std::to_string(a.height));
    }
    if (cmd == "editable" && arg == "entry") {
        gtk_editable_set_editable(GTK_EDITABLE(editor.entry), tail == "on");
        return reply("ok");
    }
    if (cmd == "copy" || cmd == "copy-secret" || cmd == "copy-secret-slow") {
        editor.slowHint = cmd == "copy-secret-slow";
        ownClipboard(unescape(rest), cmd != "copy");
        return reply("ok");
    }
    if (cmd == "claim-focus" && arg == "window") {
        // What Qt's windows and tabs and LibreOffice's document panel do: a
        // container reports and announces the focus too, while the text
        // inside it keeps the real one.
        AtkObject* acc = gtk_widget_get_accessible(editor.window);
        claimingFocus = acc;
        AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(acc);
        if (klass->ref_state_set != claimedStateSet) {
            windowStateSet = klass->ref_state_set;
            klass->ref_state_set = claimedStateSet;
        }
        atk_object_notify_state_change(acc, ATK_STATE_FOCUSED, TRUE);
        return reply("ok");
    }
    if (cmd == "copy-image") {
        ownClipboard(unescape(rest), false, true);
        return reply("ok");
    }
    if (cmd == "fetch-clipboard") {
        editor.fetched.clear();
        gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onFetchedTargets,
                                      nullptr);
        return reply("ok");
    }
    if (cmd == "fetched")
        return reply("fetched " + (editor.fetched.empty() ? "pending" : editor.fetched));
    if (cmd == "edits" && arg == "view") {
        std::string out = editor.edits;
        editor.edits.clear();
        return reply("edits " + escape(out));
    }
    if (cmd == "paste-count") return reply("pastes " + std::to_string(editor.pastes));
    if (cmd == "keys") return reply("keys " + std::to_string(editor.keys));
    reply("error unknown command");
}

gboolean onStdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (status == G_IO_STATUS_NORMAL && line) {
        std::string text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        handle(text);
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

gboolean onKeyPress(GtkWidget*, GdkEvent*, gpointer) {
    ++editor.keys;
    return FALSE;
}

void onPaste(GtkEntry*, gpointer) { ++editor.pastes; }

gboolean announceReady(gpointer) {
    reply("ready");
    return G_SOURCE_REMOVE;
}

void nameAccessible(GtkWidget* w, const char* name) {
    atk_object_set_name(gtk_widget_get_accessible(w), name);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    editor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(editor.window), "Fixture Editor");
    gtk_window_set_default_size(GTK_WINDOW(editor.window), 640, 480);
    gtk_window_move(GTK_WINDOW(editor.window), 100, 80);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    editor.entry = gtk_entry_new();
    editor.password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(editor.password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(editor.password), GTK_INPUT_PURPOSE_PASSWORD);
    editor.view = gtk_text_view_new();
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroll), editor.view);
    gtk_widget_set_vexpand(scroll, TRUE);
    gtk_box_pack_start(GTK_BOX(box), editor.entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), editor.password, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(editor.window), box);
    nameAccessible(editor.entry, "entry");
    nameAccessible(editor.password, "password");
    nameAccessible(editor.view, "view");
    g_signal_connect(editor.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(editor.window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
    g_signal_connect(editor.entry, "paste-clipboard", G_CALLBACK(onPaste), nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor.view));
    g_signal_connect(buffer, "insert-text", G_CALLBACK(onInsert), nullptr);
    g_signal_connect(buffer, "delete-range", G_CALLBACK(onDelete), nullptr);
    gtk_widget_show_all(editor.window);

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);
    // Announce only once the window is on screen and the main loop runs.
    g_idle_add(announceReady, nullptr);
    gtk_main();
    g_io_channel_unref(in);
    return 0;
}
