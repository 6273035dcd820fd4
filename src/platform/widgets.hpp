#pragma once
// Windows and controls for the settings window, the account pane and the
// bubble's buttons. Controls never call into the program: a button or combo
// box carries an integer tag, and activating it hands that tag to the
// backend's ActionSink while events are dispatched. Checkboxes and text
// fields have no action; their state is read when needed.
//
// Threads: UI thread only. Lifetimes: every widget object owns its hold on
// the native control; the program keeps them for the whole process. A
// destroyed widget leaves its control harmless (a backend may keep it in its
// container). Widgets must not outlive the Widgets that made them.
// Geometry: frames are (x, y, width, height) in points in the parent's
// space, origin at the bottom-left corner, y upward. Window sizes are
// content sizes.
// Strings are UTF-8; a text with a NUL byte ends at that byte; a native text
// that cannot be read reads as "".
// Nothing here reports errors: a backend that cannot create a control still
// returns an object whose operations do nothing and whose getters read
// empty/false/-1.
#include <memory>
#include <string>
#include <string_view>

#include "platform/geometry.hpp"

namespace mivra::platform {

// Anything that can be put into a Container.
class View {
  public:
    virtual ~View() = default;
    virtual void setHidden(bool hidden) = 0;
};

class Container {
  public:
    virtual ~Container() = default;
    // Adds `view` as a subview. A view made by another backend is ignored.
    // Adding a view twice keeps one copy.
    virtual void addSubview(View& view) = 0;
};

class Window : public Container {
  public:
    // Shows the window in front and activates the application, so the
    // window gets the keyboard.
    virtual void show() = 0;
    // Centres the window on the visible part of the screen under the pointer
    // (the main screen when no screen contains it); the size stays.
    virtual void centerOnMouseScreen() = 0;
    // Closes the window. Closing only hides it: the window and its widgets
    // stay usable and show() brings them back.
    virtual void close() = 0;
    // Hides the window without closing it.
    virtual void orderOut() = 0;
    virtual bool visible() const = 0;
    // Gives `view` the keyboard focus within this window (a view of another
    // backend or window is ignored).
    virtual void makeFirstResponder(View& view) = 0;
};

class TextField : public View {
  public:
    virtual std::string text() const = 0;
    virtual void setText(std::string_view text) = 0;
    virtual void setEditable(bool editable) = 0;
    // Drawn as holding a value the form refused, until cleared. Backends
    // without such a look leave it plain.
    virtual void setMarked(bool /*marked*/) {}
};

enum class Alignment { Left, Center, Right };

class Label : public View {
  public:
    virtual void setText(std::string_view text) = 0;
    virtual void setAlignment(Alignment alignment) = 0;
};

// An editable combo box: a list of items plus a text the user may type.
class Popup : public View {
  public:
    // Appends an item.
    virtual void addItem(std::string_view text) = 0;
    virtual void removeAllItems() = 0;
    // A non-editable box only allows picking from the list.
    virtual void setEditable(bool editable) = 0;
    // Index of the selected item; -1 when none is selected (also after
    // setText).
    virtual int selectedIndex() const = 0;
    // Selects item i and shows its text; a negative or out-of-range i does
    // nothing. Selecting by program raises no action.
    virtual void selectIndex(int index) = 0;
    // The box's text: the selected item's or what the user typed.
    virtual std::string text() const = 0;
    // Sets the text without selecting an item.
    virtual void setText(std::string_view text) = 0;
};

// Shows the QR code of a text, scaled proportionally to the frame.
class ImageView : public View {
  public:
    // Replaces the image by the QR code of `text`. An empty text, or one that
    // cannot be encoded, keeps the previous image.
    virtual void setQrText(std::string_view text) = 0;
};

class Checkbox : public View {
  public:
    virtual bool checked() const = 0;
    virtual void setChecked(bool on) = 0;
};

enum class ButtonStyle {
    Push,    // the ordinary rounded push button, every button's start style
    Inline,  // the small inline bezel of tab and pane buttons
};

class Button : public View {
  public:
    virtual void setFrame(const Rect& frame) = 0;
    virtual void setTitle(std::string_view title) = 0;
    // Changes which tag the button reports from now on.
    virtual void setTag(int tag) = 0;
    // Draws the button as selected (tab and pane buttons).
    virtual void setSelected(bool on) = 0;
    virtual void setStyle(ButtonStyle style) = 0;
    // System font of this size in points.
    virtual void setFontSize(double points) = 0;
};

class Widgets {
  public:
    virtual ~Widgets() = default;

    // A titled, closable, not resizable window of the given content size,
    // hidden, centred as by centerOnMouseScreen().
    virtual std::unique_ptr<Window> newWindow(std::string_view title, double width,
                                              double height) = 0;
    // An editable, bezeled text field; `secure` shows the input as dots and
    // never exposes it to other applications' accessibility readers.
    virtual std::unique_ptr<TextField> newTextField(std::string_view text, bool secure,
                                                    const Rect& frame) = 0;
    // A non-editable, borderless, transparent, centred text.
    virtual std::unique_ptr<Label> newLabel(std::string_view text, const Rect& frame) = 0;
    // An editable combo box without auto-completion, reporting `tag` when an
    // item is picked.
    virtual std::unique_ptr<Popup> newPopup(const Rect& frame, int tag) = 0;
    // An image view showing the QR code of `text` (no image when empty).
    virtual std::unique_ptr<ImageView> newImageView(std::string_view text, const Rect& frame) = 0;
    virtual std::unique_ptr<Checkbox> newCheckbox(std::string_view title, const Rect& frame) = 0;
    // A push button (ButtonStyle::Push) reporting `tag` when clicked; with
    // `isDefault`, Return in its window presses it.
    virtual std::unique_ptr<Button> newButton(std::string_view title, int tag, bool isDefault,
                                              const Rect& frame) = 0;
};

}  // namespace mivra::platform
