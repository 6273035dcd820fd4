#pragma once
// An in-memory desktop that behaves like a real one, for tests: another
// application's element tree with a focused element, a clipboard that other
// "applications" write to, widgets that keep every property and can be
// clicked, a bubble panel that lays text out by a fixed rule, and a shell
// whose hot key, key presses and dialogs are scripted. Control actions,
// the hot key and input activity are queued like window-system events and
// delivered only while the program pumps (Shell::pump/dispatchOneEvent),
// exactly as a real backend delivers them.
//
// Single-threaded, like the UI thread it stands in for.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace mivra::platform::fake {

class Desktop;

// ---------------------------------------------------------------------------
// Accessibility

// One element of another application. Tests build trees of these and change
// them freely (the "user" typing is a change of `value`).
struct Node {
    Role role = Role::None;
    Role subrole = Role::None;
    std::string rawRole;  // empty: derived from role ("AXTextField", ...)
    std::optional<std::string> value;
    // When unset, the selected text is the slice of `value` under
    // `selectedRange` (nullopt without both).
    std::optional<std::string> selectedTextOverride;
    std::optional<TextRange> selectedRange;
    std::optional<Rect> frame;
    std::optional<std::string> title;
    std::shared_ptr<Node> parent;
    // Where the value's characters are drawn, for textBounds: UTF-16 unit i
    // in row i / columns, column i % columns of a grid of cells starting at
    // `origin` (global top-left). Without a grid the application gives no
    // extents.
    struct TextGrid {
        Point origin;
        double cellWidth = 8;
        double lineHeight = 20;
        std::int64_t columns = 60;
    };
    std::optional<TextGrid> grid;
    // When set, textBounds answers this for every range, as a broken
    // application does (zero boxes, boxes at the window's origin, ...).
    std::optional<Rect> boundsOverride;
    bool refusesWrites = false;      // setValue fails, selection still settable
    bool refusesSelection = false;   // setSelectedRange fails
    bool refusesRangeEdits = false;  // replaceRange fails
    // Writes answer "done" and change nothing, as some browsers' text areas do.
    bool ignoresWrites = false;
    // A range edit deletes the range but loses the insertion.
    bool dropsInsertions = false;
    // Range edits take their offsets as code points, as a backend that got
    // the application's unit wrong would hand them over.
    bool rangeInCodePoints = false;
    bool gone = false;  // the element vanished: every read fails

    int valueWrites = 0;  // successful setValue calls
    int rangeWrites = 0;  // successful setSelectedRange calls
    int rangeEdits = 0;   // successful replaceRange calls
    int textReads = 0;    // value and selectedText calls
    int titleReads = 0;   // title calls
    // Elements report an application key (the top node's identity), as the
    // real backend does; false makes this node answer "" instead.
    bool keyedApplication = true;

    std::optional<std::string> selectedText() const;
    // Replaces the selection (or inserts at the caret) with `text` and puts
    // the caret after it, as typing or pasting does; false without a value.
    bool typeOverSelection(std::string_view text);
    // The grid's box around `range` (one row: its cells; several rows: the
    // full width of those rows); an empty range gives the cell before it.
    std::optional<Rect> textBounds(TextRange range) const;
};
using NodePtr = std::shared_ptr<Node>;

class FakeAccessibility final : public Accessibility {
  public:
    bool isTrusted(bool prompt) override;
    std::unique_ptr<Element> focusedElement() override;
    std::optional<Point> pointerPosition() override;
    bool watchChanges() override { return reportChanges; }
    Changes takeChanges() override { return std::exchange(changes, Changes{}); }

    // The change reports mode: with reportChanges the program is told of
    // what tests record in `changes` (nothing is recorded by itself).
    bool reportChanges = false;
    Changes changes;
    // How often the focused element was asked for.
    int focusLookups = 0;

    // Makes a node of `role`; with `parent` it is linked below it. Tests set
    // the other fields on the result.
    NodePtr add(Role role, NodePtr parent = nullptr);
    void focus(NodePtr node) { focused_ = std::move(node); }
    NodePtr focused() const { return focused_; }

    bool trusted = true;
    bool grantOnPrompt = false;  // a prompt makes the process trusted
    int promptCount = 0;
    std::optional<Point> pointer = Point{100, 100};

    // Element objects handed out and not yet destroyed (0 after every call of
    // code that releases what it takes).
    int liveHandles() const { return *live_; }

  private:
    NodePtr focused_;
    std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

// ---------------------------------------------------------------------------
// Widgets

enum class WidgetKind { Window, Content, TextField, Label, Popup, ImageView, Checkbox, Button };

// Everything a widget was told, kept for inspection, plus what a user can do
// to it. Shared by the program's widget object and the registry.
struct WidgetState : std::enable_shared_from_this<WidgetState> {
    WidgetKind kind = WidgetKind::Label;
    Desktop* desktop = nullptr;
    std::string title;  // window title, button/checkbox title
    std::string text;   // text field, label, popup text
    Rect frame;
    bool hidden = false;
    bool shown = false;  // windows and the bubble content: on screen
    int tag = 0;
    bool secure = false;
    bool editable = false;
    bool marked = false;  // text fields: drawn as refused
    bool isDefault = false;
    bool checked = false;
    bool selected = false;  // button drawn selected
    ButtonStyle style = ButtonStyle::Push;
    double fontSize = 0;  // 0: the default system font
    Alignment alignment = Alignment::Center;
    std::vector<std::string> items;
    int selectedIndex = -1;
    std::string qrText;  // text of the QR image shown; empty: no image
    std::weak_ptr<WidgetState> parent;
    std::vector<std::shared_ptr<WidgetState>> children;
    std::weak_ptr<WidgetState> firstResponder;  // windows
    int centerCount = 0;                        // windows
    int showCount = 0;                          // windows

    // Visible to a user: not hidden and every container up to a window or
    // the bubble is on screen.
    bool onScreen() const;
    // A user clicks it: buttons queue their tag, checkboxes toggle. false
    // when the user could not reach it (not on screen) or it has no action.
    bool click();
    // A user picks item `index` of a popup: it is selected and the tag is
    // queued. false when off screen or out of range.
    bool pick(int index);
    // A user types into a text field or an editable popup (replacing its
    // text; a popup then has no selected item). false when not editable.
    bool type(std::string_view newText);
    // Return in a window presses its default button, if any.
    bool pressReturn();
    // The title-bar close button: the window hides.
    void userClose();

    // Depth-first search below this one.
    std::shared_ptr<WidgetState> find(const std::function<bool(const WidgetState&)>& pred);
};
using WidgetPtr = std::shared_ptr<WidgetState>;

class FakeWidgets final : public Widgets {
  public:
    explicit FakeWidgets(Desktop& desktop) : desktop_(desktop) {}

    std::unique_ptr<Window> newWindow(std::string_view title, double width, double height) override;
    std::unique_ptr<TextField> newTextField(std::string_view text, bool secure,
                                            const Rect& frame) override;
    std::unique_ptr<Label> newLabel(std::string_view text, const Rect& frame) override;
    std::unique_ptr<Popup> newPopup(const Rect& frame, int tag) override;
    std::unique_ptr<ImageView> newImageView(std::string_view text, const Rect& frame) override;
    std::unique_ptr<Checkbox> newCheckbox(std::string_view title, const Rect& frame) override;
    std::unique_ptr<Button> newButton(std::string_view title, int tag, bool isDefault,
                                      const Rect& frame) override;

    // Every widget ever made, in creation order.
    const std::vector<WidgetPtr>& all() const { return all_; }
    // The first widget of `kind` whose title (or, for texts, text) is `name`.
    WidgetPtr find(WidgetKind kind, std::string_view name) const;
    WidgetPtr findByTag(int tag) const;
    WidgetPtr window(std::string_view title) const { return find(WidgetKind::Window, title); }
    WidgetPtr button(std::string_view title) const { return find(WidgetKind::Button, title); }

    // Makes a state (also used for the bubble's content).
    WidgetPtr make(WidgetKind kind);

  private:
    Desktop& desktop_;
    std::vector<WidgetPtr> all_;
};

// Wraps a state in the interface object of its kind.
std::unique_ptr<View> wrapView(WidgetPtr state);
// A container over a Content state (the bubble's content view).
std::unique_ptr<Container> makeContentContainer(WidgetPtr state);

// ---------------------------------------------------------------------------
// Bubble panel

struct FakeLabel {
    std::string text;
    bool green = false;
    std::vector<HighlightSpan> spans;
    Point origin;
    Size size;  // (wrap width, measured height) once set
    bool hidden = false;
};

class FakeBubblePanel final : public BubblePanel {
  public:
    explicit FakeBubblePanel(Desktop& desktop) : desktop_(desktop) {}

    bool build() override;
    Container* contentView() override;
    Size setLabel(BubbleLabel which, std::string_view text, bool green,
                  std::span<const HighlightSpan> spans,
                  double wrapWidth = kBubbleLabelWidth) override;
    void setLabelOrigin(BubbleLabel which, Point origin) override;
    void setLabelHidden(BubbleLabel which, bool hidden) override;
    void showAt(const Rect& frame) override;
    void hide() override;
    void setAlpha(double alpha) override;
    bool visible() const override;
    int consumeMouseFlags() override;
    bool mouseInside() const override;
    Rect mainScreenFrame() const override { return screen; }
    Screens screens() const override { return monitors ? *monitors : BubblePanel::screens(); }

    // The layout rule: 7 points per character below U+1100, 13 above
    // (CJK and the like); greedy wrapping at spaces within the wrap width (a
    // word wider than a line is broken between characters); 17 points per
    // line. Width is the widest line; an empty text measures (0, 0).
    static Size measure(std::string_view text, double wrapWidth = kBubbleLabelWidth);

    // The pointer enters or leaves the shown panel (bits and inside flag).
    void pointerEnters();
    void pointerExits();

    Rect screen{0, 0, 1440, 900};
    // Several monitors; unset: `screen` alone.
    std::optional<Screens> monitors;
    bool failBuild = false;
    bool built = false;
    int buildCalls = 0;
    bool shown = false;
    Rect frame;  // last showAt
    int showCount = 0;
    double alpha = 1.0;
    std::vector<double> alphaHistory;
    int mouseFlags = 0;
    bool inside = false;
    FakeLabel upper, lower;
    WidgetPtr content;

    FakeLabel& label(BubbleLabel which) { return which == BubbleLabel::Upper ? upper : lower; }

  private:
    Desktop& desktop_;
    std::unique_ptr<Container> contentView_;
};

// ---------------------------------------------------------------------------
// Shell

struct DialogRecord {
    std::string title, text, first, second;
    bool answer = false;
};

class FakeShell;

// The user's session bus as far as the agent uses it: the one name a running
// agent holds. The desktops of one test that share it find each other, as
// two processes of one user do; a desktop without one has no bus at all.
struct FakeSessionBus {
    FakeShell* owner = nullptr;  // the agent holding the name
};

class FakeShell final : public Shell {
  public:
    explicit FakeShell(Desktop& desktop) : desktop_(desktop) {}
    // The process ends: its name goes with it.
    ~FakeShell() override;

    bool initApplication() override;
    void pump(double seconds) override;
    bool dispatchOneEvent() override;
    bool registerHotkey() override;
    std::string hotkeyName() const override { return hotkeyLabel; }
    bool startInputMonitor() override;
    bool consumeInputActivity() override;
    bool createStatusItem(const StatusItemSpec& spec) override;
    bool updateStatusMenuItem(int tag, std::string_view title, bool visible) override;
    bool setStatusIcon(const RgbaImage& icon) override;
    void deactivate() override { ++deactivateCount; }
    std::int64_t clipboardChangeCount() override;
    ClipboardText readClipboard() override;
    bool writeClipboard(std::string_view text) override;
    bool writeClipboardForPaste(std::string_view text) override {
        ++pasteWrites;
        return writeClipboard(text);
    }
    bool clearClipboard() override;
    std::optional<std::vector<ClipboardTarget>> saveClipboard() override;
    bool restoreClipboard(const std::vector<ClipboardTarget>& targets) override;
    std::int64_t clipboardFetches() override;
    void postPasteKeystroke() override;
    bool holdKeys() override;
    void releaseKeys() override;
    bool openURL(std::string_view url) override;
    bool confirmDialog(std::string_view title, std::string_view text, std::string_view firstButton,
                       std::string_view secondButton) override;
    InstanceClaim claimInstance(int openSettingsTag) override;
    InstanceAnswer askRunningInstanceToOpenSettings() override;

    // Whether the user's keys are held (between holdKeys and releaseKeys).
    bool keysHeld() const { return keysHeld_; }
    // Runs when a hold ends, right after the flag drops: where keys typed
    // during the hold reach the focused application.
    std::function<void()> onKeysReleased;

    // --- what the user and other applications do (queued events) ---
    void pressHotkey();
    // A key press or a mouse-button press anywhere.
    void pressKey();
    void clickMouse() { pressKey(); }
    // Mouse moves and key releases are not activity; queued for realism.
    void moveMouse();
    // The user picks a status-menu item by title; false when there is no
    // status item or no such item shows.
    bool chooseMenuItem(std::string_view title);
    // Another application copies `text` (the change count moves).
    void otherAppCopies(std::string_view text, bool concealed = false);
    // Runs something as a queued window-system event.
    void post(std::function<void()> event) { queue_.push_back(std::move(event)); }
    // Dispatches everything queued, as the program's pump step would.
    void flush();
    std::size_t pending() const { return queue_.size(); }

    // Called at the start of every run-loop pass: a scripted user who acts
    // between the program's ticks.
    std::function<void()> onPump;

    // --- scripted answers and failures ---
    std::deque<bool> dialogAnswers;  // front answers the next dialog; empty: dismissed
    bool failInit = false;
    bool failHotkey = false;
    bool failMonitor = false;
    bool failStatusItem = false;
    bool noClipboard = false;
    // Run-loop passes before the focused application acts on a paste
    // keystroke (0: at once), as a busy browser would.
    int pasteDelay = 0;
    // The focused application does nothing on the paste keystroke.
    bool ignoresPaste = false;
    // The focused application drops paste keystrokes (its clipboard read
    // failed), fetching nothing.
    bool dropsPastes = false;
    // This desktop cannot hold keys: holdKeys answers false.
    bool cannotHoldKeys = false;
    std::string hotkeyLabel = "Ctrl+Shift+,";
    // The session bus this desktop's process reaches; null: none.
    std::shared_ptr<FakeSessionBus> sessionBus;

    // --- what happened ---
    int initCalls = 0;
    bool initialised = false;
    int hotkeyCalls = 0;
    bool hotkeyRegistered = false;
    int monitorCalls = 0;
    int pasteWrites = 0;  // writes marked as being only for a paste
    bool monitoring = false;
    bool inputActivity = false;
    int statusCalls = 0;
    std::optional<StatusItemSpec> statusItem;  // as created, then as updated
    int menuUpdates = 0;
    int iconUpdates = 0;
    int deactivateCount = 0;
    double pumpedSeconds = 0;
    int pumpCalls = 0;
    std::optional<std::string> clipboard;  // text on the clipboard
    bool clipboardConcealed = false;
    // Every form the clipboard offers. Empty: only `clipboard`, as
    // "UTF8_STRING". Another application's copy empties it; set it after.
    std::vector<ClipboardTarget> clipboardTargets;
    bool clipboardOurs = false;  // this program wrote the clipboard last
    int clipboardFetched = 0;    // pastes of that write
    std::int64_t changeCount = 0;
    int clipboardReads = 0;
    std::vector<std::string> pastes;  // clipboard text at each paste keystroke
    std::vector<std::string> openedURLs;
    std::vector<DialogRecord> dialogs;
    int instanceClaims = 0;

  private:
    void takePaste();

    Desktop& desktop_;
    std::deque<std::function<void()>> queue_;
    int pasteLeft_ = 0;
    int openSettingsTag_ = 0;
    bool keysHeld_ = false;
};

// ---------------------------------------------------------------------------

class Desktop final : public Backend {
  public:
    explicit Desktop(ActionSink& sink);
    ~Desktop() override;

    Platform platform() override { return {ax_, bubble_, widgets_, shell_}; }

    FakeAccessibility& accessibility() { return ax_; }
    FakeBubblePanel& bubble() { return bubble_; }
    FakeWidgets& widgets() { return widgets_; }
    FakeShell& shell() { return shell_; }
    ActionSink& sink() { return sink_; }

    // Convenience for tests: an application element with a focused text
    // field below it holding `value`, caret at the end.
    NodePtr focusTextField(std::string_view value, std::string_view app = "TextEdit");

  private:
    ActionSink& sink_;
    FakeAccessibility ax_;
    FakeWidgets widgets_;
    FakeBubblePanel bubble_;
    FakeShell shell_;
};

}  // namespace mivra::platform::fake
