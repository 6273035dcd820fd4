#include "platform/linux/gtk_bubble_panel.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "base/log.hpp"
#include "base/utf.hpp"
#include "bubble/geometry.hpp"
#include "platform/linux/gtk_view.hpp"

namespace mivra::platform::linux_desktop {
namespace {

constexpr double kCornerRadius = 12;
constexpr double kFontSize = 13;  // pixels: points on an unscaled screen

struct Rgba {
    double r, g, b, a;
};
constexpr Rgba kBackground{0.12, 0.12, 0.15, 0.92};
constexpr Rgba kGreen{0.3, 0.85, 0.39, 1.0};
constexpr Rgba kHighlight{1.0, 0.32, 0.32, 1.0};
constexpr Rgba kWhite{1.0, 1.0, 1.0, 1.0};

PangoAttribute* colour(const Rgba& c, guint start, guint end) {
    auto ch = [](double v) { return static_cast<guint16>(std::lround(v * 65535)); };
    PangoAttribute* a = pango_attr_foreground_new(ch(c.r), ch(c.g), ch(c.b));
    a->start_index = start;
    a->end_index = end;
    return a;
}

void roundedRect(cairo_t* cr, double w, double h, double r) {
    r = std::min(r, std::min(w, h) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// The desktop's interface font family at the bubble's fixed pixel size, so
// that text measures the same whatever the screen's DPI setting says.
PangoFontDescription* bubbleFont() {
    gchar* name = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name ? name : "Sans");
    g_free(name);
    pango_font_description_set_absolute_size(font, kFontSize * PANGO_SCALE);
    return font;
}

}  // namespace

// The bubble's content: the controller's buttons go into the fixed.
class BubbleContent final : public Container {
  public:
    explicit BubbleContent(GtkWidget* fixed) : fixed_(fixed) {}
    void addSubview(View& view) override {
        GtkViewBase* v = gtkViewOf(view);
        if (!v || !v->widget() || GTK_IS_WINDOW(v->widget())) return;
        addChild(fixed_, v->widget());
    }

  private:
    GtkWidget* fixed_;
};

struct GtkBubblePanel::Native {
    struct TextLabel {
        GtkWidget* area = nullptr;
        PangoLayout* layout = nullptr;
        Point origin;
        double width = 0;
        double height = 0;
        // GTK drops a size request made while a widget is hidden: once shown
        // it keeps the allocation it had, and the text is clipped to it. A
        // hidden area therefore only records its frame, and takes it when
        // shown.
        void place() const {
            if (gtk_widget_get_visible(area))
                setChildFrame(area, {origin.x, origin.y, width, height});
        }
        void setShown(bool shown) {
            if (shown == bool(gtk_widget_get_visible(area))) return;
            gtk_widget_set_visible(area, shown);
            place();
        }
    };

    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    std::array<TextLabel, 2> labels;
    std::unique_ptr<BubbleContent> content;
    bool composited = false;
    int shapedWidth = 0, shapedHeight = 0;
    double width = 0, height = 0;
    bubble::PointerTracker pointer;
    bubble::DragTracker drag;
    std::function<Rect()> screen;

    TextLabel& label(BubbleLabel which) { return labels[which == BubbleLabel::Upper ? 0 : 1]; }

    ~Native() {
        for (TextLabel& l : labels)
            if (l.layout) g_object_unref(l.layout);
        if (window) {
            g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, this);
            gtk_widget_destroy(window);
            g_object_unref(window);
        }
    }

    // Top of the main screen in the bottom-left space: the constant that
    // turns a window's top-left root position into a bottom-left origin.
    double screenTop() const {
        const Rect s = screen();
        return s.y + s.height;
    }

    bool pointerOver(double rootX, double rootY) const {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        return rootX >= x && rootX < x + width && rootY >= y && rootY < y + height;
    }

    // Without a compositor the window cannot be translucent; its corners are
    // cut with a shape instead.
    void updateShape() {
        if (composited) {
            gtk_widget_shape_combine_region(window, nullptr);
            return;
        }
        const int w = static_cast<int>(std::lround(width));
        const int h = static_cast<int>(std::lround(height));
        if (w == shapedWidth && h == shapedHeight) return;
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
        cairo_t* cr = cairo_create(mask);
        roundedRect(cr, w, h, kCornerRadius);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
        gtk_widget_shape_combine_region(window, region);
        cairo_region_destroy(region);
        cairo_surface_destroy(mask);
        shapedWidth = w;
        shapedHeight = h;
    }

    static gboolean onDraw(GtkWidget* w, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Native*>(data);
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        roundedRect(cr, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w),
                    kCornerRadius);
        cairo_set_source_rgba(cr, kBackground.r, kBackground.g, kBackground.b,
                              self->composited ? kBackground.a : 1.0);
        cairo_fill(cr);
        cairo_restore(cr);
        return FALSE;  // the children draw on top
    }

    static gboolean onLabelDraw(GtkWidget*, cairo_t* cr, gpointer layout) {
        cairo_move_to(cr, 0, 0);
        pango_cairo_show_layout(cr, static_cast<PangoLayout*>(layout));
        return FALSE;
    }

    // Crossings into and out of the buttons' own windows arrive as
    // "inferior" crossings; they do not move the pointer in or out of the
    // bubble.
    static gboolean onEnter(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
        auto* self = static_cast<Native*>(data);
        if (ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
        if (!self->pointer.inside()) self->pointer.entered();
        return FALSE;
    }
    static gboolean onLeave(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
        auto* self = static_cast<Native*>(data);
        if (ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
        // A grab taken or released over the bubble reports a leave while the
        // pointer is still on it.
        if (ev->mode != GDK_CROSSING_NORMAL && self->pointerOver(ev->x_root, ev->y_root))
            return FALSE;
        if (self->pointer.inside()) self->pointer.exited();
        return FALSE;
    }

    // Presses on the background or the text (the labels have no window of
    // their own) drag the bubble; the buttons take their own presses.
    static gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
        auto* self = static_cast<Native*>(data);
        if (ev->button != GDK_BUTTON_PRIMARY || ev->type != GDK_BUTTON_PRESS) return FALSE;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(self->window), &x, &y);
        self->drag.begin({ev->x_root, ev->y_root},
                         {double(x), bubble::flipY(y + self->height, self->screenTop())});
        return TRUE;
    }
    static gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
        auto* self = static_cast<Native*>(data);
        auto origin = self->drag.moveTo({ev->x_root, ev->y_root});
        if (!origin) return FALSE;
        const double top = bubble::flipY(origin->y, self->screenTop()) - self->height;
        gtk_window_move(GTK_WINDOW(self->window), int(std::lround(origin->x)),
                        int(std::lround(top)));
        return TRUE;
    }
    static gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
        if (ev->button == GDK_BUTTON_PRIMARY) static_cast<Native*>(data)->drag.end();
        return FALSE;
    }
};

GtkBubblePanel::GtkBubblePanel() = default;
GtkBubblePanel::~GtkBubblePanel() = default;

bool GtkBubblePanel::build() {
    if (attempted_) return built_;
    attempted_ = true;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return false;
    ensureStyles();

    auto n = std::make_unique<Native>();
    n->screen = [this] { return mainScreenFrame(); };
    // A popup is override-redirect: no window manager frames, raises or
    // focuses it, so the application the user types in keeps the keyboard.
    n->window = gtk_window_new(GTK_WINDOW_POPUP);
    g_object_ref_sink(n->window);
    GtkWindow* win = GTK_WINDOW(n->window);
    gtk_window_set_title(win, "mivra-grammar bubble");
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_resizable(win, FALSE);
    gtk_widget_set_app_paintable(n->window, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(n->window, rgba);
        n->composited = true;
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(n->window), "mivra-bubble");
    gtk_widget_add_events(n->window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                         GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_POINTER_MOTION_MASK);
    g_signal_connect(n->window, "draw", G_CALLBACK(Native::onDraw), n.get());
    g_signal_connect(n->window, "enter-notify-event", G_CALLBACK(Native::onEnter), n.get());
    g_signal_connect(n->window, "leave-notify-event", G_CALLBACK(Native::onLeave), n.get());
    g_signal_connect(n->window, "button-press-event", G_CALLBACK(Native::onPress), n.get());
    g_signal_connect(n->window, "motion-notify-event", G_CALLBACK(Native::onMotion), n.get());
    g_signal_connect(n->window, "button-release-event", G_CALLBACK(Native::onRelease), n.get());

    n->fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(n->window), n->fixed);
    gtk_widget_show(n->fixed);

    PangoFontDescription* font = bubbleFont();
    for (auto& l : n->labels) {
        l.area = gtk_drawing_area_new();
        // Windowless: presses on the text reach the bubble and drag it.
        gtk_widget_set_has_window(l.area, FALSE);
        l.layout = gtk_widget_create_pango_layout(l.area, nullptr);
        pango_layout_set_font_description(l.layout, font);
        pango_layout_set_width(l.layout, int(kBubbleLabelWidth * PANGO_SCALE));
        pango_layout_set_wrap(l.layout, PANGO_WRAP_WORD_CHAR);
        g_signal_connect(l.area, "draw", G_CALLBACK(Native::onLabelDraw), l.layout);
        addChild(n->fixed, l.area);
        gtk_widget_show(l.area);
        l.place();
    }
    pango_font_description_free(font);
    n->content = std::make_unique<BubbleContent>(n->fixed);
    native_ = std::move(n);
    built_ = true;
    return true;
}

Container* GtkBubblePanel::contentView() { return built_ ? native_->content.get() : nullptr; }

Size GtkBubblePanel::setLabel(BubbleLabel which, std::string_view text, bool green,
                              std::span<const HighlightSpan> spans, double wrapWidth) {
    if (!built_) return {};
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
    Native::TextLabel& label = native_->label(which);

    const auto total = static_cast<guint>(text.size());
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, colour(green ? kGreen : kWhite, 0, total));
    const std::int64_t units = base::utf16Len(text);
    for (const HighlightSpan& s : spans) {
        if (s.start < 0 || s.length <= 0 || s.start + s.length > units) continue;
        const auto from = base::utf16ToByte(text, static_cast<int>(s.start));
        const auto to = base::utf16ToByte(text, static_cast<int>(s.start + s.length));
        if (!from || !to || *from >= *to) continue;
        pango_attr_list_change(attrs, colour(kHighlight, guint(*from), guint(*to)));
    }
    pango_layout_set_width(label.layout, int(wrapWidth * PANGO_SCALE));
    pango_layout_set_text(label.layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_attributes(label.layout, attrs);
    pango_attr_list_unref(attrs);

    Size measured{};
    if (!text.empty()) {
        PangoRectangle logical;
        pango_layout_get_extents(label.layout, nullptr, &logical);
        measured.width = std::min(wrapWidth, double(logical.width) / PANGO_SCALE);
        measured.height = std::ceil(double(logical.height) / PANGO_SCALE);
    }
    // The area only spans what the text draws, not its wrap width: a child
    // that wide in a narrower bubble would make GTK widen the window.
    label.width = std::ceil(measured.width);
    label.height = measured.height;
    label.place();
    gtk_widget_queue_draw(label.area);
    return measured;
}

void GtkBubblePanel::setLabelOrigin(BubbleLabel which, Point origin) {
    if (!built_) return;
    Native::TextLabel& label = native_->label(which);
    label.origin = origin;
    label.place();
}

void GtkBubblePanel::setLabelHidden(BubbleLabel which, bool hidden) {
    if (built_) native_->label(which).setShown(!hidden);
}

void GtkBubblePanel::showAt(const Rect& frame) {
    if (!built_) return;
    Native& n = *native_;
    n.width = frame.width;
    n.height = frame.height;
    const int w = int(std::lround(frame.width));
    const int h = int(std::lround(frame.height));
    gtk_widget_set_size_request(n.fixed, w, h);
    setContainerHeight(n.fixed, frame.height);
    gtk_window_resize(GTK_WINDOW(n.window), w, h);
    const double top = bubble::flipY(frame.y + frame.height, n.screenTop());
    gtk_window_move(GTK_WINDOW(n.window), int(std::lround(frame.x)), int(std::lround(top)));
    // Where the bubble went and what its texts measured, in screen pixels:
    // enough to tell from a log why a bubble looked wrong, and to find its
    // buttons from outside.
    const auto& up = n.labels[0];
    const auto& low = n.labels[1];
    const bool lowerShown = gtk_widget_get_visible(low.area);
    base::printf("[dbg] bubble root=({},{}) size={}x{} upper={:g}x{:g} lower={:g}x{:g}\n",
                 std::lround(frame.x), std::lround(top), w, h, up.width, up.height,
                 lowerShown ? low.width : 0, lowerShown ? low.height : 0);
    n.updateShape();
    gtk_widget_show(n.window);
    // A window hidden by the fade and shown again at a new size can come
    // back at the position it last had while mapped: the move requested
    // while it was hidden is lost. Moved again now that it is mapped, the
    // request goes straight to the X server.
    if (gtk_widget_get_mapped(n.window))
        gtk_window_move(GTK_WINDOW(n.window), int(std::lround(frame.x)), int(std::lround(top)));
    if (GdkWindow* gdkWin = gtk_widget_get_window(n.window)) gdk_window_raise(gdkWin);
    gtk_widget_queue_draw(n.window);
    // The map, move and raise go to the X server now rather than at the
    // next pump of the main loop.
    gdk_display_flush(gtk_widget_get_display(n.window));
}

void GtkBubblePanel::hide() {
    if (!built_) return;
    gtk_widget_hide(native_->window);
    native_->pointer.reset();
    native_->drag.end();
}

void GtkBubblePanel::setAlpha(double alpha) {
    if (built_) gtk_widget_set_opacity(native_->window, std::clamp(alpha, 0.0, 1.0));
}

bool GtkBubblePanel::visible() const { return built_ && gtk_widget_get_visible(native_->window); }

int GtkBubblePanel::consumeMouseFlags() { return built_ ? native_->pointer.take() : 0; }

bool GtkBubblePanel::mouseInside() const { return built_ && native_->pointer.inside(); }

Rect GtkBubblePanel::mainScreenFrame() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    // Root coordinates count from the top-left corner of the screen; the
    // bottom-left space puts the main screen's bottom edge at y = 0, so a
    // top-left y turns into top - y as everywhere else.
    return {double(g.x), 0, double(g.width), double(g.y + g.height)};
}

Screens GtkBubblePanel::screens() const {
    const Rect main = mainScreenFrame();
    if (!(main.width > 0 && main.height > 0)) return {};
    Screens out;
    out.top = main.y + main.height;
    auto flip = [&](const Rect& r) {
        return Rect{r.x, bubble::flipY(r.y + r.height, out.top), r.width, r.height};
    };
    std::vector<Monitor> all = monitors_ ? monitors_() : std::vector<Monitor>{};
    if (all.empty()) all = GdkMonitors();
    for (const Monitor& m : all) out.list.push_back({flip(m.frame), flip(m.workArea), m.scale});
    if (out.list.empty()) out.list.push_back({main, main, 1});
    return out;
}

GtkWidget* GtkBubblePanel::windowForTesting() const { return built_ ? native_->window : nullptr; }

}  // namespace mivra::platform::linux_desktop
