/*
 * Implements the form controls and their window on GTK 3 and hands them out through the GtkWidgets
 * factory methods. Each view owns a reference to one native control, and addSubview() puts that
 * control into the window's GtkFixed at its stored frame. User input travels the other way: a
 * click or a picked list item reaches a static callback, which reports the view's tag to the
 * ActionSink. Text fields and checkboxes report nothing and are read on demand. Without a display
 * the native control is null, and the views turn their calls into no-ops or empty answers.
 */
#include "platform/linux/gtk_widgets.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/linux/gtk_view.hpp"
#include "platform/qr.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// Asked in each view's constructor before a control is created, since GTK cannot build widgets
// without a display. The null widget that results is what the later widget_ checks test for.
bool haveDisplay() { return gdk_display_get_default() != nullptr; }

// A control of `frame`, shown (its container decides whether it is seen).
GtkWidget* prepare(GtkWidget* w, const Rect& frame) {
    setChildFrame(w, frame);
    gtk_widget_show(w);
    return w;
}

// A fixed-size toplevel holding one GtkFixed that carries the controls. Closing, ordering out and
// destruction all just hide it, so show() can bring it back for as long as this object lives.
class GtkWindowView final : public Window, public GtkViewBase {
  public:
    GtkWindowView(std::string_view title, double width, double height)
        : GtkViewBase(haveDisplay() ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr),
          width_(width),
          height_(height) {
        if (!widget_) return;
        ensureStyles();
        GtkWindow* win = GTK_WINDOW(widget_);
        gtk_window_set_title(win, gtkText(title).c_str());
        // A window that cannot be resized takes its size from its content, so the size request on
        // content_ below decides how large it is.
        gtk_window_set_resizable(win, FALSE);
        gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_style_context_add_class(gtk_widget_get_style_context(widget_), "mivra-form");
        content_ = gtk_fixed_new();
        gtk_widget_set_size_request(content_, int(std::lround(width)), int(std::lround(height)));
        // Set before children arrive, because place() needs the height to turn bottom-left frames
        // into GTK's top-left positions.
        setContainerHeight(content_, height);
        gtk_container_add(GTK_CONTAINER(widget_), content_);
        gtk_widget_show(content_);
        // Closing only hides: the window and its controls stay usable.
        g_signal_connect(widget_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        centerOnMouseScreen();
    }

    // The window goes off screen with its object; GTK keeps the rest.
    ~GtkWindowView() override {
        if (widget_) gtk_widget_hide(widget_);
    }

    void addSubview(View& view) override;

    void show() override {
        if (!widget_) return;
        // Showing a toplevel realizes it, so this has to come before its GdkWindow is fetched;
        // before the first show there would be none.
        gtk_widget_show(widget_);
        // A fresh server timestamp: a background agent has no user event of
        // its own, and a window manager refuses to focus on timestamp 0.
        GdkWindow* gdkWin = gtk_widget_get_window(widget_);
        // Stays at 0 when the window is not an X11 one, as the server time exists only there.
        guint32 stamp = GDK_CURRENT_TIME;
        if (gdkWin && GDK_IS_X11_WINDOW(gdkWin)) stamp = gdk_x11_get_server_time(gdkWin);
        gtk_window_present_with_time(GTK_WINDOW(widget_), stamp);
    }

    // Picks the monitor under the pointer, then the primary one, then the first; with none at all
    // the window keeps its position. The stored width and height are used because the window may
    // not have been laid out yet.
    void centerOnMouseScreen() override {
        if (!widget_) return;
        GdkDisplay* display = gtk_widget_get_display(widget_);
        GdkMonitor* monitor = nullptr;
        if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
            if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
                int px = 0, py = 0;
                gdk_device_get_position(pointer, nullptr, &px, &py);
                monitor = gdk_display_get_monitor_at_point(display, px, py);
            }
        }
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area;
        // The work area leaves out panels and docks. With an area at 0, 30 sized 1920 x 1050 and a
        // window of 400 x 300, the corner lands at 760, 405.
        gdk_monitor_get_workarea(monitor, &area);
        gtk_window_move(GTK_WINDOW(widget_), int(area.x + (area.width - width_) * 0.5),
                        int(area.y + (area.height - height_) * 0.5));
    }

    void close() override {
        if (widget_) gtk_widget_hide(widget_);
    }
    void orderOut() override {
        if (widget_) gtk_widget_hide(widget_);
    }
    bool visible() const override { return widget_ && gtk_widget_get_visible(widget_); }

    void makeFirstResponder(View& view) override {
        GtkViewBase* v = gtkViewOf(view);
        if (!widget_ || !v || !v->widget()) return;
        GtkWidget* target = v->widget();
        // The control must already have been added to this window; one that sits elsewhere or has
        // no parent is ignored.
        if (gtk_widget_get_toplevel(target) != widget_) return;
        // The combo box is only a frame around its entry, and keyboard input has to go to the
        // entry itself.
        if (GTK_IS_COMBO_BOX(target) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(target)))
            target = gtk_bin_get_child(GTK_BIN(target));
        gtk_window_set_focus(GTK_WINDOW(widget_), target);
    }

  private:
    // Owned by the window through the container, so no reference is held here. It is null exactly
    // when widget_ is, which is why checking widget_ is enough.
    GtkWidget* content_ = nullptr;
    double width_, height_;
};

class GtkTextFieldView final : public TextField, public GtkViewBase {
  public:
    GtkTextFieldView(std::string_view text, bool secure, const Rect& frame)
        : GtkViewBase(haveDisplay() ? gtk_entry_new() : nullptr) {
        if (!widget_) return;
        GtkEntry* entry = GTK_ENTRY(widget_);
        if (secure) {
            // An invisible entry hands only its mask characters to
            // accessibility readers and input methods.
            gtk_entry_set_visibility(entry, FALSE);
            gtk_entry_set_input_purpose(entry, GTK_INPUT_PURPOSE_PASSWORD);
        }
        // Enter in the field triggers the window's default button, the one addSubview() registers.
        gtk_entry_set_activates_default(entry, TRUE);
        gtk_entry_set_text(entry, gtkText(text).c_str());
        prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    // Returns a copy, because the string GTK hands out belongs to the entry and changes with it. A
    // secure field returns its real text too, as the mask affects only the display.
    std::string text() const override {
        return widget_ ? std::string(gtk_entry_get_text(GTK_ENTRY(widget_))) : std::string();
    }
    void setText(std::string_view text) override {
        if (widget_) gtk_entry_set_text(GTK_ENTRY(widget_), gtkText(text).c_str());
    }
    void setEditable(bool editable) override {
        if (widget_) gtk_editable_set_editable(GTK_EDITABLE(widget_), editable);
    }
    void setMarked(bool marked) override {
        if (!widget_) return;
        // The theme's own look for a refused entry (Adwaita: a red frame).
        GtkStyleContext* style = gtk_widget_get_style_context(widget_);
        if (marked) {
            gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
        } else {
            gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
        }
    }
};

class GtkLabelView final : public Label, public GtkViewBase {
  public:
    GtkLabelView(std::string_view text, const Rect& frame)
        : GtkViewBase(haveDisplay() ? gtk_label_new(nullptr) : nullptr) {
        if (!widget_) return;
        GtkLabel* label = GTK_LABEL(widget_);
        gtk_label_set_text(label, gtkText(text).c_str());
        // A text longer than its frame is cut, never drawn over its neighbours.
        gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(label, TRUE);
        setAlignment(Alignment::Center);
        prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    void setText(std::string_view text) override {
        if (widget_) gtk_label_set_text(GTK_LABEL(widget_), gtkText(text).c_str());
    }
    // Horizontal alignment maps to 0, 0.5 or 1 of the free space, and anything but Left and Right
    // is centred. The vertical position is set to the middle on each call, so the constructor's
    // call covers both.
    void setAlignment(Alignment alignment) override {
        if (!widget_) return;
        const float x = alignment == Alignment::Left    ? 0.0f
                        : alignment == Alignment::Right ? 1.0f
                                                        : 0.5f;
        gtk_label_set_xalign(GTK_LABEL(widget_), x);
        gtk_label_set_yalign(GTK_LABEL(widget_), 0.5f);
    }
};

// An editable combo box that can be made pick-only. Its "changed" signal fires for typing, picking
// and calls from the program alike, so quiet_ and the active row are used to single out the user's
// picks.
class GtkPopupView final : public Popup, public GtkViewBase {
  public:
    GtkPopupView(ActionSink& sink, const Rect& frame, int tag)
        : GtkViewBase(haveDisplay() ? gtk_combo_box_text_new_with_entry() : nullptr),
          sink_(sink),
          tag_(tag) {
        if (!widget_) return;
        GtkEntry* entry = GTK_ENTRY(gtk_bin_get_child(GTK_BIN(widget_)));
        gtk_entry_set_activates_default(entry, TRUE);
        // Without an explicit width the entry asks for room for ~20
        // characters and pushes the box past its frame.
        gtk_entry_set_width_chars(entry, 4);
        connect(widget_, "changed", G_CALLBACK(onChanged), this);
        // The entry covers most of the box and would take the click for itself, so the press is
        // caught there instead of on the combo box.
        connect(entry, "button-press-event", G_CALLBACK(onEntryPress), this);
        prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    void addItem(std::string_view text) override {
        if (!widget_) return;
        Quiet q(this);
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widget_), gtkText(text).c_str());
        // Kept in step with the list so that selectIndex() can check its range without asking the
        // model.
        ++count_;
    }
    void removeAllItems() override {
        if (!widget_) return;
        Quiet q(this);
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(widget_));
        count_ = 0;
    }
    void setEditable(bool editable) override {
        if (!widget_) return;
        editable_ = editable;
        gtk_editable_set_editable(GTK_EDITABLE(entry()), editable);
        // Without focus a pick-only entry shows no caret, and the keyboard cannot land in a field
        // that refuses typing.
        gtk_widget_set_can_focus(entry(), editable);
    }
    // Gives -1 when no row is active, which is also the state after typing or setText().
    int selectedIndex() const override {
        return widget_ ? gtk_combo_box_get_active(GTK_COMBO_BOX(widget_)) : -1;
    }
    void selectIndex(int index) override {
        // An index out of range leaves the selection as it was, so passing -1 does not clear it;
        // with three items, 0 to 2 are accepted.
        if (!widget_ || index < 0 || index >= count_) return;
        Quiet q(this);
        gtk_combo_box_set_active(GTK_COMBO_BOX(widget_), index);
    }
    std::string text() const override {
        return widget_ ? std::string(gtk_entry_get_text(GTK_ENTRY(entry()))) : std::string();
    }
    void setText(std::string_view text) override {
        if (!widget_) return;
        Quiet q(this);
        gtk_entry_set_text(GTK_ENTRY(entry()), gtkText(text).c_str());
        // Clears the row even if the text equals one of the items, so selectedIndex() gives -1
        // afterwards. The entry keeps its text, since GTK copies a row into it only when a row is
        // active.
        gtk_combo_box_set_active(GTK_COMBO_BOX(widget_), -1);
    }

  private:
    // Changes made by the program raise no action.
    struct Quiet {
        // A counter instead of a flag, so that nested guards stay quiet until the outermost one
        // ends. It works because GTK emits "changed" synchronously, inside the call that the guard
        // surrounds.
        explicit Quiet(GtkPopupView* p) : p(p) { ++p->quiet_; }
        ~Quiet() { --p->quiet_; }
        GtkPopupView* p;
    };

    GtkWidget* entry() const { return gtk_bin_get_child(GTK_BIN(widget_)); }

    static void onChanged(GtkComboBox* box, gpointer data) {
        auto* self = static_cast<GtkPopupView*>(data);
        // Typing also changes the box (and clears the selection); only a
        // picked item is an action.
        if (self->quiet_ > 0 || gtk_combo_box_get_active(box) < 0) return;
        // Only the tag is passed on; the choice itself is available through selectedIndex() and
        // text().
        self->sink_.controlActivated(self->tag_);
    }
    // A pick-only box opens its list wherever it is clicked.
    static gboolean onEntryPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
        auto* self = static_cast<GtkPopupView*>(data);
        if (self->editable_ || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
        gtk_combo_box_popup(GTK_COMBO_BOX(self->widget_));
        // TRUE ends the handling here, so the entry does not also react to the press. An editable
        // box, or another mouse button, gets FALSE above and the entry's normal behaviour.
        return TRUE;
    }

    // Held by reference, so the sink has to outlive the view.
    ActionSink& sink_;
    int tag_;
    int count_ = 0;
    int quiet_ = 0;
    bool editable_ = true;
};

// Draws a QR code in a plain drawing area. setQrText() stores the encoded modules and asks for a
// redraw, and onDraw() scales them to whatever size the widget has at that moment.
class GtkImageViewView final : public ImageView, public GtkViewBase {
  public:
    GtkImageViewView(std::string_view text, const Rect& frame)
        : GtkViewBase(haveDisplay() ? gtk_drawing_area_new() : nullptr) {
        if (!widget_) return;
        connect(widget_, "draw", G_CALLBACK(onDraw), this);
        setQrText(text);
        prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    void setQrText(std::string_view text) override {
        if (!widget_) return;
        // If the text cannot be encoded, the previous code stays on display; before the first
        // success nothing is drawn.
        if (auto code = encodeQr(text)) {
            code_ = std::move(*code);
            gtk_widget_queue_draw(widget_);
        }
    }

  private:
    // The code on white with a quiet zone of two modules, as large as fits,
    // centred; whole pixels per module where there is room, so it stays sharp.
    static gboolean onDraw(GtkWidget* w, cairo_t* cr, gpointer data) {
        const auto& code = static_cast<GtkImageViewView*>(data)->code_;
        if (!code || code->size <= 0) return FALSE;
        const double side =
            std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
        // Two modules of margin on each side. For a code of 21 modules in a square of 110 pixels
        // this gives 25 modules; 110 / 25 = 4.4 is floored to 4, the drawn square is 100 and
        // starts 5 pixels in.
        const int modules = code->size + 4;
        double unit = side / modules;
        // Below one pixel per module flooring would give 0 and an empty picture, so the fraction
        // is kept.
        if (unit >= 1) unit = std::floor(unit);
        const double drawn = unit * modules;
        const double x0 = std::floor((gtk_widget_get_allocated_width(w) - drawn) / 2);
        const double y0 = std::floor((gtk_widget_get_allocated_height(w) - drawn) / 2);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, x0, y0, drawn, drawn);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        // Collects the dark modules into a single path, filled once after the loop. The + 2 skips
        // the margin.
        for (int y = 0; y < code->size; ++y)
            for (int x = 0; x < code->size; ++x)
                if (code->at(x, y))
                    cairo_rectangle(cr, x0 + (x + 2) * unit, y0 + (y + 2) * unit, unit, unit);
        cairo_fill(cr);
        return FALSE;
    }

    std::optional<QrCode> code_;
};

// Connects no signal, so a toggle raises no action; the state is read through checked() when it is
// needed.
class GtkCheckboxView final : public Checkbox, public GtkViewBase {
  public:
    GtkCheckboxView(std::string_view title, const Rect& frame)
        : GtkViewBase(haveDisplay() ? gtk_check_button_new_with_label(gtkText(title).c_str())
                                    : nullptr) {
        if (widget_) prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    bool checked() const override {
        return widget_ && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget_));
    }
    void setChecked(bool on) override {
        if (widget_) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget_), on);
    }
};

// Reports its tag to the sink when clicked. Selection and the inline style are CSS classes, which
// take effect through the sheet from ensureStyles() once the button sits inside a form or bubble.
class GtkButtonView final : public Button, public GtkViewBase {
  public:
    GtkButtonView(ActionSink& sink, std::string_view title, int tag, bool isDefault,
                  const Rect& frame)
        : GtkViewBase(haveDisplay() ? gtk_button_new_with_label(gtkText(title).c_str()) : nullptr),
          sink_(sink),
          tag_(tag),
          isDefault_(isDefault) {
        if (!widget_) return;
        connect(widget_, "clicked", G_CALLBACK(onClicked), this);
        // GTK accepts a widget as a window's default only with this flag, so it has to be set
        // before addSubview() registers the button.
        if (isDefault) gtk_widget_set_can_default(widget_, TRUE);
        prepare(widget_, frame);
    }
    void setHidden(bool hidden) override {
        if (widget_) gtk_widget_set_visible(widget_, !hidden);
    }
    void setFrame(const Rect& frame) override {
        if (widget_) setChildFrame(widget_, frame);
    }
    void setTitle(std::string_view title) override {
        if (widget_) gtk_button_set_label(GTK_BUTTON(widget_), gtkText(title).c_str());
    }
    // The callback reads the tag at the moment of the click, so a new tag applies from the next
    // click on without reconnecting.
    void setTag(int tag) override { tag_ = tag; }
    void setSelected(bool on) override {
        if (!widget_) return;
        GtkStyleContext* ctx = gtk_widget_get_style_context(widget_);
        if (on) {
            gtk_style_context_add_class(ctx, "mivra-selected");
            // The class drives our own sheet, while the checked state lets the theme draw the
            // button as pressed in. FALSE adds the flag without clearing others, such as hover or
            // focus.
            gtk_widget_set_state_flags(widget_, GTK_STATE_FLAG_CHECKED, FALSE);
        } else {
            gtk_style_context_remove_class(ctx, "mivra-selected");
            gtk_widget_unset_state_flags(widget_, GTK_STATE_FLAG_CHECKED);
        }
    }
    void setStyle(ButtonStyle style) override {
        if (!widget_) return;
        GtkStyleContext* ctx = gtk_widget_get_style_context(widget_);
        if (style == ButtonStyle::Inline)
            gtk_style_context_add_class(ctx, "mivra-inline");
        else
            gtk_style_context_remove_class(ctx, "mivra-inline");
    }
    void setFontSize(double points) override {
        if (widget_) setWidgetFontSize(widget_, points);
    }
    bool isDefault() const { return isDefault_; }

  private:
    // Also runs when Enter in a field activates the default button, since GTK turns that into a
    // click.
    static void onClicked(GtkButton*, gpointer data) {
        auto* self = static_cast<GtkButtonView*>(data);
        self->sink_.controlActivated(self->tag_);
    }

    ActionSink& sink_;
    int tag_;
    bool isDefault_;
};

// Defined down here because it needs the complete GtkButtonView. Views from another backend, views
// without a control and toplevel windows, which GTK cannot nest in a container, are ignored.
void GtkWindowView::addSubview(View& view) {
    GtkViewBase* v = gtkViewOf(view);
    if (!widget_ || !v || !v->widget() || v->widget() == widget_) return;
    if (GTK_IS_WINDOW(v->widget())) return;
    addChild(content_, v->widget());
    auto* button = dynamic_cast<GtkButtonView*>(&view);
    // Comes after addChild(), so the button is already part of the window it becomes the default
    // of. If several default buttons are added, the last one wins.
    if (button && button->isDefault()) gtk_window_set_default(GTK_WINDOW(widget_), v->widget());
}

}  // namespace

// Like the other factory methods, this returns a view object even without a display; it then has
// no native control behind it.
std::unique_ptr<Window> GtkWidgets::newWindow(std::string_view title, double width, double height) {
    return std::make_unique<GtkWindowView>(title, width, height);
}

std::unique_ptr<TextField> GtkWidgets::newTextField(std::string_view text, bool secure,
                                                    const Rect& frame) {
    return std::make_unique<GtkTextFieldView>(text, secure, frame);
}

std::unique_ptr<Label> GtkWidgets::newLabel(std::string_view text, const Rect& frame) {
    return std::make_unique<GtkLabelView>(text, frame);
}

std::unique_ptr<Popup> GtkWidgets::newPopup(const Rect& frame, int tag) {
    // Popups and buttons are given the sink because they are the controls that raise actions.
    return std::make_unique<GtkPopupView>(sink_, frame, tag);
}

std::unique_ptr<ImageView> GtkWidgets::newImageView(std::string_view text, const Rect& frame) {
    return std::make_unique<GtkImageViewView>(text, frame);
}

std::unique_ptr<Checkbox> GtkWidgets::newCheckbox(std::string_view title, const Rect& frame) {
    return std::make_unique<GtkCheckboxView>(title, frame);
}

std::unique_ptr<Button> GtkWidgets::newButton(std::string_view title, int tag, bool isDefault,
                                              const Rect& frame) {
    return std::make_unique<GtkButtonView>(sink_, title, tag, isDefault, frame);
}

}  // namespace mivra::platform::linux_desktop
