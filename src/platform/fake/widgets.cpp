/*
 * Implements the program's widget interfaces as thin objects over shared WidgetState records,
 * which tests inspect and operate as a user would. FakeWidgets creates each state, registers it
 * and hands out an object of the matching interface, so both sides see a change at once.
 * addSubview links states into a tree, and that tree decides what is on screen and therefore what
 * a user can reach. Button clicks and popup picks queue their tag with the shell and reach the
 * sink when the event is dispatched, while the other user actions only change state.
 */
#include <algorithm>

#include "platform/fake/desktop.hpp"
#include "platform/qr.hpp"

namespace mivra::platform::fake {

namespace {

WidgetPtr stateOf(View& view);

// Interface objects: thin holders of the shared state.
class ViewBase {
  public:
    // The view holds one share of the state and the registry another, so destroying the view does
    // not take the record from a test.
    explicit ViewBase(WidgetPtr state) : state_(std::move(state)) {}
    const WidgetPtr& state() const { return state_; }

  protected:
    WidgetPtr state_;
};

// Moves the view's state below the parent. A view of a foreign class, the parent itself or a
// widget of another desktop is silently ignored.
void addChild(const WidgetPtr& parent, View& view) {
    WidgetPtr child = stateOf(view);
    if (!child || child == parent || child->desktop != parent->desktop) return;
    if (auto old = child->parent.lock()) {
        // Unlinking first keeps the child in one list only. Adding it again to the same parent
        // moves it to the end, which changes the search order.
        std::erase(old->children, child);
    }
    // The upward link is weak and the downward one owning, so parent and child do not keep each
    // other alive.
    child->parent = parent;
    parent->children.push_back(child);
}

class FakeContainer final : public Container, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void addSubview(View& view) override { addChild(state_, view); }
};

class FakeWindow final : public Window, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void addSubview(View& view) override { addChild(state_, view); }
    void show() override {
        state_->shown = true;
        ++state_->showCount;
    }
    void centerOnMouseScreen() override {
        const Rect screen = state_->desktop->bubble().screen;
        // On a 1440 by 900 screen at the origin, a 400 by 300 window lands at x 520, y 300. The
        // screen is the one scripted on the bubble panel.
        state_->frame.x = screen.x + (screen.width - state_->frame.width) * 0.5;
        state_->frame.y = screen.y + (screen.height - state_->frame.height) * 0.5;
        ++state_->centerCount;
    }
    // Closing only hides the window. Its state and children stay, so show can bring it back.
    void close() override { state_->shown = false; }
    void orderOut() override { state_->shown = false; }
    bool visible() const override { return state_->shown; }
    void makeFirstResponder(View& view) override {
        WidgetPtr target = stateOf(view);
        if (!target || target->desktop != state_->desktop) return;
        // Held weakly, so focus does not extend the life of the target.
        state_->firstResponder = target;
    }
};

class FakeTextField final : public TextField, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    std::string text() const override { return state_->text; }
    void setText(std::string_view text) override { state_->text = cutAtNul(text); }
    void setEditable(bool editable) override { state_->editable = editable; }
    void setMarked(bool marked) override { state_->marked = marked; }

    // Keeps what comes before the first NUL, as a C string would: "ab", NUL, "cd" becomes "ab".
    // Without a NUL, find gives npos and the whole text is kept.
    static std::string cutAtNul(std::string_view text) {
        return std::string(text.substr(0, text.find('\0')));
    }
};

class FakeLabelView final : public Label, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    void setText(std::string_view text) override { state_->text = FakeTextField::cutAtNul(text); }
    void setAlignment(Alignment alignment) override { state_->alignment = alignment; }
};

class FakePopup final : public Popup, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    void addItem(std::string_view text) override {
        state_->items.push_back(FakeTextField::cutAtNul(text));
    }
    void removeAllItems() override {
        state_->items.clear();
        // The index would point into an empty list otherwise. The displayed text stays as it was.
        state_->selectedIndex = -1;
    }
    void setEditable(bool editable) override { state_->editable = editable; }
    int selectedIndex() const override { return state_->selectedIndex; }
    void selectIndex(int index) override {
        // An index out of range, -1 included, changes nothing, so this call cannot clear a
        // selection.
        if (index < 0 || index >= static_cast<int>(state_->items.size())) return;
        state_->selectedIndex = index;
        state_->text = state_->items[static_cast<std::size_t>(index)];
    }
    std::string text() const override { return state_->text; }
    void setText(std::string_view text) override {
        state_->text = FakeTextField::cutAtNul(text);
        // Text set by the program deselects even when it equals an item, unlike text typed by the
        // user, which is matched against the list.
        state_->selectedIndex = -1;
    }
};

class FakeImageView final : public ImageView, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    void setQrText(std::string_view text) override {
        // Text that cannot be encoded leaves the previous image text in place, or none if there
        // was none.
        if (encodeQr(text)) state_->qrText = std::string(text);
    }
};

class FakeCheckbox final : public Checkbox, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    bool checked() const override { return state_->checked; }
    void setChecked(bool on) override { state_->checked = on; }
};

class FakeButton final : public Button, public ViewBase {
  public:
    using ViewBase::ViewBase;
    void setHidden(bool hidden) override { state_->hidden = hidden; }
    void setFrame(const Rect& frame) override { state_->frame = frame; }
    void setTitle(std::string_view title) override {
        state_->title = FakeTextField::cutAtNul(title);
    }
    void setTag(int tag) override { state_->tag = tag; }
    void setSelected(bool on) override { state_->selected = on; }
    void setStyle(ButtonStyle style) override { state_->style = style; }
    void setFontSize(double points) override { state_->fontSize = points; }
};

WidgetPtr stateOf(View& view) {
    // The cast goes sideways from the interface to the other base class of the same object. It
    // yields null for a View that is not one of the classes here.
    if (auto* base = dynamic_cast<ViewBase*>(&view)) return base->state();
    return nullptr;
}

}  // namespace

// Picks the view class by the state's kind. Windows and content areas give null, so a caller
// wrapping arbitrary states must check the result.
std::unique_ptr<View> wrapView(WidgetPtr state) {
    switch (state->kind) {
        case WidgetKind::TextField:
            return std::make_unique<FakeTextField>(std::move(state));
        case WidgetKind::Label:
            return std::make_unique<FakeLabelView>(std::move(state));
        case WidgetKind::Popup:
            return std::make_unique<FakePopup>(std::move(state));
        case WidgetKind::ImageView:
            return std::make_unique<FakeImageView>(std::move(state));
        case WidgetKind::Checkbox:
            return std::make_unique<FakeCheckbox>(std::move(state));
        case WidgetKind::Button:
            return std::make_unique<FakeButton>(std::move(state));
        case WidgetKind::Window:
        case WidgetKind::Content:
            return nullptr;
    }
    return nullptr;
}

std::unique_ptr<Container> makeContentContainer(WidgetPtr state) {
    return std::make_unique<FakeContainer>(std::move(state));
}

// ---------------------------------------------------------------------------

bool WidgetState::onScreen() const {
    if (hidden) return false;
    // The walk upward ends here, and the container's own shown flag decides. A label inside a
    // hidden group or a closed window is therefore off screen.
    if (kind == WidgetKind::Window || kind == WidgetKind::Content) return shown;
    auto up = parent.lock();
    // A widget that was never added to a container, or whose container is gone, counts as off
    // screen.
    return up && up->onScreen();
}

bool WidgetState::click() {
    if (!onScreen()) return false;
    switch (kind) {
        case WidgetKind::Button: {
            // The queued event owns a share of the state, so the widget outlives any view the
            // program destroys before the event is dispatched.
            auto self = shared_from_this();
            // The tag is read when the event is handled, as a native action
            // reads its sender's tag.
            desktop->shell().post([self] { self->desktop->sink().controlActivated(self->tag); });
            return true;
        }
        case WidgetKind::Checkbox:
            // The toggle takes effect at once and queues nothing, so the program learns of it by
            // reading checked().
            checked = !checked;
            return true;
        default:
            return false;
    }
}

bool WidgetState::pick(int index) {
    if (kind != WidgetKind::Popup || !onScreen()) return false;
    if (index < 0 || index >= static_cast<int>(items.size())) return false;
    // Selection and text change immediately and only the notification waits, so the handler
    // already reads the new choice.
    selectedIndex = index;
    text = items[static_cast<std::size_t>(index)];
    auto self = shared_from_this();
    desktop->shell().post([self] { self->desktop->sink().controlActivated(self->tag); });
    return true;
}

bool WidgetState::type(std::string_view newText) {
    if (!onScreen() || !editable) return false;
    if (kind != WidgetKind::TextField && kind != WidgetKind::Popup) return false;
    text = std::string(newText);
    if (kind == WidgetKind::Popup) {
        selectedIndex = -1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Typing an item's exact text selects that item. The loop does not stop at a match, so
            // with items "a", "b", "a" typing "a" selects index 2.
            if (items[i] == text) selectedIndex = static_cast<int>(i);
        }
    }
    return true;
}

bool WidgetState::pressReturn() {
    if (kind != WidgetKind::Window || !onScreen()) return false;
    auto button = find([](const WidgetState& w) {
        // Hidden default buttons are passed over, so a window can hold several and Return presses
        // the first one showing.
        return w.kind == WidgetKind::Button && w.isDefault && w.onScreen();
    });
    return button && button->click();
}

void WidgetState::userClose() {
    // The program gets no event for this and has to notice it through visible().
    if (kind == WidgetKind::Window) shown = false;
}

std::shared_ptr<WidgetState> WidgetState::find(
    const std::function<bool(const WidgetState&)>& pred) {
    for (const auto& child : children) {
        // A child is tested before its own descendants, and those before its next sibling. The
        // starting widget itself is not tested.
        if (pred(*child)) return child;
        if (auto hit = child->find(pred)) return hit;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------

WidgetPtr FakeWidgets::make(WidgetKind kind) {
    auto state = std::make_shared<WidgetState>();
    state->kind = kind;
    state->desktop = &desktop_;
    // The registry does not drop entries, so a state remains findable for the desktop's lifetime,
    // even after its view is destroyed.
    all_.push_back(state);
    return state;
}

std::unique_ptr<Window> FakeWidgets::newWindow(std::string_view title, double width,
                                               double height) {
    auto state = make(WidgetKind::Window);
    state->title = FakeTextField::cutAtNul(title);
    state->frame = Rect{0, 0, width, height};
    auto window = std::make_unique<FakeWindow>(state);
    // The frame must have its size by now, since centring computes from it. This also makes
    // centerCount start at 1, and the window is not shown yet.
    window->centerOnMouseScreen();
    return window;
}

std::unique_ptr<TextField> FakeWidgets::newTextField(std::string_view text, bool secure,
                                                     const Rect& frame) {
    auto state = make(WidgetKind::TextField);
    state->text = FakeTextField::cutAtNul(text);
    state->secure = secure;
    // A new field accepts typing until setEditable(false), but only once it sits in a container
    // that is on screen.
    state->editable = true;
    state->frame = frame;
    return std::make_unique<FakeTextField>(state);
}

std::unique_ptr<Label> FakeWidgets::newLabel(std::string_view text, const Rect& frame) {
    auto state = make(WidgetKind::Label);
    state->text = FakeTextField::cutAtNul(text);
    state->frame = frame;
    state->alignment = Alignment::Center;
    return std::make_unique<FakeLabelView>(state);
}

std::unique_ptr<Popup> FakeWidgets::newPopup(const Rect& frame, int tag) {
    auto state = make(WidgetKind::Popup);
    state->frame = frame;
    state->tag = tag;
    // The popup starts without items and with index -1, and it takes typed text as well as picks.
    state->editable = true;
    return std::make_unique<FakePopup>(state);
}

std::unique_ptr<ImageView> FakeWidgets::newImageView(std::string_view text, const Rect& frame) {
    auto state = make(WidgetKind::ImageView);
    state->frame = frame;
    auto view = std::make_unique<FakeImageView>(state);
    // Going through the setter applies the same encoding check, so text that is refused leaves
    // qrText empty.
    view->setQrText(text);
    return view;
}

std::unique_ptr<Checkbox> FakeWidgets::newCheckbox(std::string_view title, const Rect& frame) {
    auto state = make(WidgetKind::Checkbox);
    state->title = FakeTextField::cutAtNul(title);
    state->frame = frame;
    return std::make_unique<FakeCheckbox>(state);
}

std::unique_ptr<Button> FakeWidgets::newButton(std::string_view title, int tag, bool isDefault,
                                               const Rect& frame) {
    auto state = make(WidgetKind::Button);
    state->title = FakeTextField::cutAtNul(title);
    state->tag = tag;
    // The flag is only stored. It matters when pressReturn looks for a button.
    state->isDefault = isDefault;
    state->frame = frame;
    state->style = ButtonStyle::Push;
    return std::make_unique<FakeButton>(state);
}

// Searches in creation order and ignores visibility, so an older closed window hides a newer one
// of the same title.
WidgetPtr FakeWidgets::find(WidgetKind kind, std::string_view name) const {
    for (const auto& w : all_) {
        if (w->kind != kind) continue;
        // These kinds are matched by their current text, so a field found by its initial value is
        // no longer found by it after typing.
        const bool byText =
            kind == WidgetKind::TextField || kind == WidgetKind::Label || kind == WidgetKind::Popup;
        if ((byText ? w->text : w->title) == name) return w;
    }
    return nullptr;
}

WidgetPtr FakeWidgets::findByTag(int tag) const {
    for (const auto& w : all_) {
        // The other kinds keep the default tag 0 and would otherwise match a search for 0.
        if ((w->kind == WidgetKind::Button || w->kind == WidgetKind::Popup) && w->tag == tag) {
            return w;
        }
    }
    return nullptr;
}

}  // namespace mivra::platform::fake
