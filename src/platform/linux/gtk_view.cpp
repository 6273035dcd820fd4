/*
 * Ties native controls to view objects, lays them out inside GtkFixed containers and styles them.
 * Layout data lives on the widgets themselves as GObject data: a child carries its frame, a
 * container its height. Setting a frame, changing a height and adding a child all end in place(),
 * which combines the two, so these steps may come in whatever order. A widget's own font provider
 * is kept the same way.
 */
#include "platform/linux/gtk_view.hpp"

#include <cmath>

#include "base/utf.hpp"

namespace mivra::platform::linux_desktop {
namespace {

GQuark frameQuark() {
    static const GQuark q = g_quark_from_static_string("mivra-frame");
    return q;
}
GQuark heightQuark() {
    static const GQuark q = g_quark_from_static_string("mivra-container-height");
    return q;
}
GQuark fontQuark() {
    static const GQuark q = g_quark_from_static_string("mivra-font-provider");
    return q;
}

// Rounds halves away from zero, so 12.5 gives 13; a plain cast would cut 12.9 to 12.
int px(double v) { return static_cast<int>(std::lround(v)); }

void place(GtkWidget* fixed, GtkWidget* child) {
    const auto* frame = static_cast<const Rect*>(g_object_get_qdata(G_OBJECT(child), frameQuark()));
    if (!frame) return;
    const auto* height =
        static_cast<const double*>(g_object_get_qdata(G_OBJECT(fixed), heightQuark()));
    // Flips the vertical axis: in a container 200 high, a frame with y 20 and height 30 gets its
    // top at 200 - 20 - 30 = 150. A container without a stored height counts as 0 high.
    const double top = (height ? *height : 0) - frame->y - frame->height;
    // Clamped because GTK reads a size request of -1 as "unset" and would fall back to the
    // control's own size.
    gtk_widget_set_size_request(child, std::max(0, px(frame->width)),
                                std::max(0, px(frame->height)));
    gtk_fixed_move(GTK_FIXED(fixed), child, px(frame->x), px(top));
}

// The look of our windows. Theme minimums (34-pixel buttons and entries in
// Adwaita) would overflow the fixed frames the forms are laid out with, so
// the controls are made compact; the bubble's buttons are drawn for its dark
// background.
constexpr const char* kCss = R"css(
.mivra-form { font-size: 13px; }
.mivra-form button, .mivra-form entry, .mivra-form combobox button {
  min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0;
}
.mivra-form entry { padding-left: 5px; padding-right: 5px; }
.mivra-form button { padding-left: 6px; padding-right: 6px; }
.mivra-form combobox button { padding-left: 4px; padding-right: 4px; }
.mivra-form button.mivra-inline { border-radius: 13px; }
.mivra-form button.mivra-inline:not(.mivra-selected) {
  background-image: none; background-color: transparent; border-color: transparent;
  box-shadow: none;
}
.mivra-form button.mivra-inline.mivra-selected {
  background-image: none; background-color: alpha(currentColor, 0.14);
  border-color: transparent; box-shadow: none;
}
.mivra-bubble button {
  min-height: 0; min-width: 0; padding: 0 6px; font-size: 13px;
  color: #ffffff; background-image: none; background-color: alpha(#ffffff, 0.14);
  border: 1px solid alpha(#ffffff, 0.20); border-radius: 6px;
  box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;
}
.mivra-bubble button:hover { background-color: alpha(#ffffff, 0.24); }
.mivra-bubble button:active { background-color: alpha(#ffffff, 0.32); }
.mivra-bubble button label { color: #ffffff; }
.mivra-bubble button.mivra-inline {
  background-color: transparent; border-color: transparent; border-radius: 11px;
  padding: 0 4px;
}
.mivra-bubble button.mivra-inline:hover { background-color: alpha(#ffffff, 0.12); }
.mivra-bubble button.mivra-inline.mivra-selected { background-color: alpha(#ffffff, 0.26); }
)css";

}  // namespace

GtkViewBase::GtkViewBase(GtkWidget* widget) : widget_(widget) {
    // A new control comes with a floating reference, which this turns into our own; for a toplevel
    // window, which GTK itself owns, it adds one.
    if (widget_) g_object_ref_sink(widget_);
}

GtkViewBase::~GtkViewBase() {
    for (const Handler& h : handlers_) {
        // Destroying a widget already drops its handlers, and disconnecting an unknown id would
        // raise a GLib warning. The reference taken in connect() keeps the instance valid for this
        // check.
        if (g_signal_handler_is_connected(h.instance, h.id))
            g_signal_handler_disconnect(h.instance, h.id);
        g_object_unref(h.instance);
    }
    if (widget_) g_object_unref(widget_);
}

void GtkViewBase::connect(gpointer instance, const char* signal, GCallback callback,
                          gpointer data) {
    const gulong id = g_signal_connect(instance, signal, callback, data);
    // The reference matters for instances other than widget_, such as the entry inside a combo
    // box, which could otherwise be freed before the destructor gets to them.
    handlers_.push_back({G_OBJECT(g_object_ref(instance)), id});
}

GtkViewBase* gtkViewOf(View& view) { return dynamic_cast<GtkViewBase*>(&view); }
GtkViewBase* gtkViewOf(Container& container) { return dynamic_cast<GtkViewBase*>(&container); }

void setChildFrame(GtkWidget* child, const Rect& frame) {
    // The widget owns this copy; storing a new frame or finalizing the widget runs the deleter on
    // the old one. Without a GtkFixed parent the frame just waits for addChild().
    g_object_set_qdata_full(G_OBJECT(child), frameQuark(), new Rect(frame),
                            [](gpointer p) { delete static_cast<Rect*>(p); });
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (parent && GTK_IS_FIXED(parent)) place(parent, child);
}

void setContainerHeight(GtkWidget* fixed, double height) {
    g_object_set_qdata_full(G_OBJECT(fixed), heightQuark(), new double(height),
                            [](gpointer p) { delete static_cast<double*>(p); });
    // The list is a fresh copy to be freed here, while the widgets in it still belong to the
    // container.
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* c = children; c; c = c->next) place(fixed, GTK_WIDGET(c->data));
    g_list_free(children);
}

void addChild(GtkWidget* fixed, GtkWidget* child) {
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (parent == fixed) return;
    if (parent) {
        // Removal drops the container's reference, which may be the last one, so a temporary one
        // carries the child across.
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(parent), child);
        gtk_fixed_put(GTK_FIXED(fixed), child, 0, 0);
        g_object_unref(child);
    } else {
        gtk_fixed_put(GTK_FIXED(fixed), child, 0, 0);
    }
    place(fixed, child);
}

void ensureStyles() {
    static bool done = false;
    if (done) return;
    GdkScreen* screen = gdk_screen_get_default();
    // With no screen yet, done stays false and a later call tries again.
    if (!screen) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    done = true;
}

std::string gtkText(std::string_view text) {
    return base::sanitizeUtf8(text.substr(0, text.find('\0')));
}

void setWidgetFontSize(GtkWidget* widget, double points) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(widget);
    // Removed first, or each size change would leave another provider on the widget. The pointer
    // is still valid, since the stored reference goes only when the new provider replaces it
    // below.
    if (auto* old =
            static_cast<GtkStyleProvider*>(g_object_get_qdata(G_OBJECT(widget), fontQuark())))
        gtk_style_context_remove_provider(ctx, old);
    GtkCssProvider* provider = gtk_css_provider_new();
    char css[96];
    g_snprintf(css, sizeof css, "* { font-size: %.1fpx; }", points > 0 ? points : 13.0);
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    // Above the application sheet, which sizes the bubble's buttons.
    gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_set_qdata_full(G_OBJECT(widget), fontQuark(), provider, g_object_unref);
}

}  // namespace mivra::platform::linux_desktop
