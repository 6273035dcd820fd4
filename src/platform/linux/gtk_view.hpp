#pragma once
// What the GTK widgets and the bubble panel share: the native control behind
// every View, placement by bottom-left frames inside a GtkFixed, the
// application's style sheet and the text clean-up for GTK's UTF-8 calls.
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/widgets.hpp"

namespace mivra::platform::linux_desktop {

// Every View of this backend derives from it, so a container can tell its own
// views from another backend's. Holds one reference on the control.
class GtkViewBase {
  public:
    explicit GtkViewBase(GtkWidget* widget);
    virtual ~GtkViewBase();
    GtkViewBase(const GtkViewBase&) = delete;
    GtkViewBase& operator=(const GtkViewBase&) = delete;

    GtkWidget* widget() const { return widget_; }

  protected:
    // Connects a handler that is disconnected when this view goes, so a
    // control left in its window never calls into a destroyed object.
    void connect(gpointer instance, const char* signal, GCallback callback, gpointer data);

    GtkWidget* widget_;

  private:
    struct Handler {
        GObject* instance;
        gulong id;
    };
    std::vector<Handler> handlers_;
};

// The GTK view behind `view`, or nullptr when another backend made it.
GtkViewBase* gtkViewOf(View& view);
GtkViewBase* gtkViewOf(Container& container);

// Frames are bottom-left in the parent; GtkFixed counts from the top. Each
// child keeps its frame and each container its height, so a container whose
// height changes (the bubble, on every show) puts its children back in place.
void setChildFrame(GtkWidget* child, const Rect& frame);
void setContainerHeight(GtkWidget* fixed, double height);
// Puts `child` into `fixed` (moving it from another container if needed) at
// its frame; a child already there stays.
void addChild(GtkWidget* fixed, GtkWidget* child);

// Installs the application's CSS once per process (needs a display).
void ensureStyles();

// GTK takes NUL-terminated valid UTF-8: the text up to its first NUL, with
// ill-formed bytes replaced.
std::string gtkText(std::string_view text);

// A per-widget font size in pixels (points on an unscaled screen).
void setWidgetFontSize(GtkWidget* widget, double points);

}  // namespace mivra::platform::linux_desktop
