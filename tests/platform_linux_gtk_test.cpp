// The GTK bubble panel and widgets on a real X server (ctest runs this under
// xvfb-run). Input is synthesised with XTest, so GTK sees the same crossing,
// press and key events a user produces.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ui_events.hpp"
#include "base/clock.hpp"
#include "bubble/controller.hpp"
#include "bubble/geometry.hpp"
#include "bubble/panel.hpp"
#include "platform/linux/gnome_session.hpp"
#include "platform/linux/gtk_bubble_panel.hpp"
#include "platform/linux/gtk_view.hpp"
#include "platform/linux/gtk_widgets.hpp"
#include "platform/linux/kde_session.hpp"
#include "platform/linux/session.hpp"

// Last: Xlib's macros (None, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mivra::platform::linux_desktop {
namespace {

// Keeps reported tags in order and drops none, so a test that compares the whole vector also
// catches a duplicate or unexpected report, not just a missing one. Hotkeys play no part in these
// tests.
struct RecordingSink : ActionSink {
    std::vector<int> tags;
    void controlActivated(int tag) override { tags.push_back(tag); }
    void hotkeyPressed() override {}
};

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Runs the GLib main loop from the test's own thread for the full duration. No gtk_main runs here,
// so X events, redraws and timers are handled only while a test pumps. Use it to let things
// settle, or to show that something does not happen; to wait for something that should happen,
// pumpUntil returns sooner.
void pumpFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        // Iterates without blocking until nothing is ready. A blocking iteration could sleep past
        // the deadline when no event comes; the short sleep after the drain keeps the wait from
        // spinning.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
}

// Tests the condition after each drain of pending events and returns as soon as it holds. The
// condition may run many times, so it must not change what it reads: one that called
// consumeMouseFlags, for instance, would throw away the bits the test checks next.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        g_usleep(2000);
    }
    // One last look after the deadline, so a condition met during the final sleep still counts,
    // and a zero limit still tests it once.
    return done();
}

// Takes root coordinates; screen -1 means the screen the pointer is already on. Xlib buffers
// requests, so without the flush the server might not see the motion while the loop is pumped. The
// pump then lets GTK handle the crossing events before the caller goes on.
void movePointer(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    XFlush(xdisplay());
    pumpFor(std::chrono::milliseconds(60));
}
// Presses or releases button 1 wherever the pointer is now, so movePointer has to come first. Each
// press needs a matching release, or the button stays down on the server for whatever runs next.
void pressButton(bool down) {
    XTestFakeButtonEvent(xdisplay(), 1, down, CurrentTime);
    XFlush(xdisplay());
    pumpFor(std::chrono::milliseconds(60));
}
void click(int x, int y) {
    movePointer(x, y);
    pressButton(true);
    pressButton(false);
}
// XTest takes keycodes, so the keysym is looked up in the current keymap. No modifier is sent, so
// it suits keys that need no Shift, such as XK_Return and XK_x. The server delivers the key to the
// focused window: give the target the focus first.
void pressKey(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(xdisplay(), sym);
    XTestFakeKeyEvent(xdisplay(), code, True, CurrentTime);
    XTestFakeKeyEvent(xdisplay(), code, False, CurrentTime);
    XFlush(xdisplay());
    pumpFor(std::chrono::milliseconds(60));
}

// Where a widget is on the screen, root coordinates.
GdkRectangle screenRect(GtkWidget* w) {
    // Only the size is taken from the allocation. Its x and y are relative to an ancestor's
    // GdkWindow, so the position is built from the toplevel's origin on the screen plus the
    // widget's offset inside that toplevel.
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(w)), &ox, &oy);
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &tx, &ty);
    return {ox + tx, oy + ty, a.width, a.height};
}

// The window must be realized: before that, gtk_widget_get_window has no GdkWindow to give.
GdkRectangle windowRect(GtkWidget* window) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    return {x, y, gdk_window_get_width(gtk_widget_get_window(window)),
            gdk_window_get_height(gtk_widget_get_window(window))};
}

// Screenshots for a person to look at, beside the test binary.
void saveScreenshot(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    // A fatal assertion in a helper returns from the helper alone. The test is marked failed, but
    // its remaining steps still run.
    ASSERT_NE(shot, nullptr);
    // Relative to the working directory, and no error if the directory is already there. The
    // result of the save below is not looked at, so a picture that cannot be written does not fail
    // a test.
    std::filesystem::create_directories("artifacts");
    gdk_pixbuf_save(shot, ("artifacts/" + name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// A focused toplevel with an entry: the application the user types in.
struct TypingWindow {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    TypingWindow() {
        gtk_window_set_title(GTK_WINDOW(window), "typing");
        gtk_container_add(GTK_CONTAINER(window), entry);
        // Low on the screen, clear of the bubble in the test that uses this window: that bubble's
        // bottom edge is at y 392.
        gtk_window_move(GTK_WINDOW(window), 40, 500);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        // Waits for GTK's idea of the focus and the server's, which can change at different
        // moments. A timeout is not reported from here, so the test asserts hasXFocus itself
        // before relying on it.
        pumpUntil([&] { return gtk_widget_has_focus(entry) && hasXFocus(); });
    }
    ~TypingWindow() { gtk_widget_destroy(window); }
    // Asks the server which window has the keyboard, so a bubble that took it would show up here
    // whatever GTK believes. The focus must be exactly this toplevel; a window not yet realized
    // counts as unfocused.
    bool hasXFocus() const {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(xdisplay(), &focus, &revert);
        GdkWindow* w = gtk_widget_get_window(window);
        return w && focus == GDK_WINDOW_XID(w);
    }
};

// googletest builds a new fixture for each test, so tags, panel and widgets start fresh every
// time, while GTK is initialised once for the suite. Pointer position and keyboard focus belong to
// the X server and carry over between tests.
class GtkDesktop : public ::testing::Test {
  protected:
    // gtk_init_check returns false when no display can be opened, which becomes a test failure;
    // gtk_init would end the whole process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    // Declared before widgets, which is built on it and reports into it: members are constructed
    // in this order and destroyed in reverse, so the sink outlives its user.
    RecordingSink sink;
    GtkWidgets widgets{sink};
    GtkBubblePanel panel;
    base::SteadyClock clock;
};

// Checks the sizes setLabel returns, which the bubble's layout is computed from. The bounds are
// loose where the result depends on the installed fonts, and exact where the code sets the rule:
// whole-pixel heights, the width limit, and zero for text that is refused or empty.
TEST_F(GtkDesktop, LabelsMeasureWithTheirLayoutWrapAt278AndRoundHeightsUp) {
    ASSERT_TRUE(panel.build());
    const Size one = panel.setLabel(BubbleLabel::Upper, "Short line.", false, {});
    EXPECT_GT(one.width, 0);
    EXPECT_LT(one.width, 120);
    EXPECT_GT(one.height, 10);
    EXPECT_EQ(one.height, std::ceil(one.height));

    const std::string longText(
        "This is a much longer sentence that certainly needs more than one line of the "
        "bubble to show all of its words.");
    // The lower bound on the width shows that the text really fills its lines before wrapping;
    // twice the one-line height shows that it did wrap.
    const Size many = panel.setLabel(BubbleLabel::Upper, longText, false, {});
    EXPECT_LE(many.width, kBubbleLabelWidth);
    EXPECT_GT(many.width, 200);
    EXPECT_GE(many.height, 2 * one.height);

    const Size chinese = panel.setLabel(BubbleLabel::Lower, "她每天去上学。", false, {});
    // Seven characters in more than 50 pixels: the text was measured as wide glyphs, not dropped.
    EXPECT_GT(chinese.width, 50);

    // Text GTK cannot take leaves the label as it was and measures nothing.
    EXPECT_EQ(panel.setLabel(BubbleLabel::Upper, "bad \xff byte", false, {}), (Size{0, 0}));
    EXPECT_EQ(panel.setLabel(BubbleLabel::Upper, "", false, {}), (Size{0, 0}));
    // Spans past the end are ignored by the panel itself, not fatal.
    const HighlightSpan wild[] = {{-3, 2}, {4, 900}, {0, 0}};
    // The three spans have a negative start, a length far past the end, and no length. The size
    // must equal the unhighlighted one, so highlighting may not change the layout either.
    EXPECT_EQ(panel.setLabel(BubbleLabel::Upper, "Short line.", true, wild), one);
}

TEST_F(GtkDesktop, BubbleShowsWherePlacedWithoutTakingTheKeyboardAndButtonsReportTags) {
    TypingWindow typing;
    ASSERT_TRUE(typing.hasXFocus());
    bubble::Controller controller(panel, widgets, clock);
    // Init comes before Show and before windowForTesting, which hands out the window the rest of
    // the test inspects.
    controller.Init();
    const std::string upper = "She goes to school every day.";
    const auto spans = bubble::DiffSpans("She go to school every days.", upper);
    const bubble::Frame focused{300, 400, 400, 30};
    controller.Show(upper, "她每天去上学。", false, spans, focused.x, focused.y, focused.width,
                    focused.height, 3, 1, "Apply", "Apply");
    GtkWidget* bubbleWindow = panel.windowForTesting();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(bubbleWindow); }));
    // Being mapped does not mean the final position, size and drawing are in place; this gives
    // them time before geometry is read and the screenshot is taken.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(panel.visible());

    // Where the portable arithmetic put it, converted to root coordinates.
    const Rect screen = panel.mainScreenFrame();
    const GdkRectangle r = windowRect(bubbleWindow);
    EXPECT_EQ(r.width, controller.Measures().panelWidth);
    EXPECT_EQ(r.x, 300);
    // The element's top is at y 400 counted from the top of the screen, so the bubble has to end
    // at 392 whatever its height is. Its left edge lines up with the element's, at 300.
    EXPECT_EQ(r.y + r.height, 400 - 8) << "bottom edge 8 points above the element";
    EXPECT_GT(screen.width, 0);
    saveScreenshot("bubble.png");

    // The typing window keeps the keyboard through showing and clicking.
    EXPECT_TRUE(typing.hasXFocus());
    // The buttons sit directly in the window's single child, a container, so one level of children
    // is enough to find Copy by its label.
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(bubbleWindow));
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    GtkWidget* copy = nullptr;
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_BUTTON(c->data) &&
            std::string(gtk_button_get_label(GTK_BUTTON(c->data))) == "Copy")
            copy = GTK_WIDGET(c->data);
    // Frees the list cells alone; the widgets in them still belong to the container, so copy stays
    // valid.
    g_list_free(children);
    ASSERT_NE(copy, nullptr);
    const GdkRectangle b = screenRect(copy);
    EXPECT_EQ(b.x - r.x, 12);
    EXPECT_EQ(r.y + r.height - (b.y + b.height), 8) << "Copy sits 8 points above the bottom";
    click(b.x + b.width / 2, b.y + b.height / 2);
    EXPECT_TRUE(pumpUntil([&] { return !sink.tags.empty(); }));
    // Compares the whole vector: one click must give exactly one report, with Copy's tag.
    EXPECT_EQ(sink.tags, std::vector<int>{appkit::TagBubbleCopy});
    EXPECT_TRUE(typing.hasXFocus());
    controller.Hide();
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(panel.visible());
}

// The bubble's two text areas, upper then lower: the first two drawing areas
// in its content.
std::vector<GtkWidget*> bubbleLabels(GtkWidget* window) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_DRAWING_AREA(c->data)) out.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return out;
}

// Where the X server has the window, asked of the server itself rather than
// of GDK's record of what it requested.
GdkRectangle serverRect(GtkWidget* window) {
    // The server call needs the X window id, which exists once the widget is realized.
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    XWindowAttributes a{};
    XGetWindowAttributes(xdisplay(), xid, &a);
    int x = 0, y = 0;
    ::Window child = 0;
    // The x and y in the attributes are relative to the parent, which may be a window manager's
    // frame. Translating the window's own 0,0 to the root gives the true screen position.
    XTranslateCoordinates(xdisplay(), xid, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

// The sequences users reported: a result, the Analyze tab (no lower row), and
// a new result, with and without the fade hiding the bubble in between. After
// every show the window must stand where the arithmetic put it, and each text
// area must span what its text measured (a stale area clips the text).
TEST_F(GtkDesktop, EveryShowPlacesTheWindowAndSizesTheTextsItDraws) {
    bubble::Controller controller(panel, widgets, clock);
    controller.Init();
    // Fetched once and used for all steps: the shows reuse this one window, so leftovers of an
    // earlier size would be seen.
    GtkWidget* w = panel.windowForTesting();
    ASSERT_NE(w, nullptr);
    const std::string analysis =
        "Subject-verb agreement: \"she\" takes \"goes\". \"Every day\" is an adverbial of "
        "time, so \"days\" should be singular here. The rest of the sentence is fine.";
    struct Step {
        std::string upper, lower;
        int active;
        bool fadeFirst;  // the fade ends and hides the bubble before this show
    };
    // Texts alternate between short and long, with and without a lower text, so the window must
    // both grow and shrink. The shows without a fade resize a bubble that is still on screen;
    // those with one open it again after hiding.
    const Step steps[] = {
        {"She goes to school.", "她去上学。", 1, false},
        {analysis, "", 2, false},
        {"My sister has two cats and a dog.", "我的妹妹有两只猫和一条狗。", 1, false},
        {analysis, "", 2, false},
        {"My sister has two cats and a dog.", "我的妹妹有两只猫和一条狗。", 1, true},
        {"加载中…", "", 2, false},
        {"He reads books every evening after dinner.", "他每天晚饭后读书。", 1, true},
        {analysis, "", 2, true},
        {"It works.", "它有效。", 1, true},
    };
    const bubble::Frame focused{300, 700, 400, 30};
    // Counts from 1 and goes into the failure messages, to tell which step broke.
    int n = 0;
    for (const Step& step : steps) {
        ++n;
        if (step.fadeFirst) {
            controller.StartFadeOut();
            pumpFor(std::chrono::milliseconds(60));
            // The fade is driven by the times passed in, so the test hands it future ones instead
            // of waiting. One second ahead, FadeStep must report the end by returning true; hiding
            // the bubble is then the caller's job, done here by Hide.
            controller.FadeStep(clock.now() + std::chrono::milliseconds(250));
            pumpFor(std::chrono::milliseconds(60));
            ASSERT_TRUE(controller.FadeStep(clock.now() + std::chrono::seconds(1)));
            controller.Hide();
            pumpFor(std::chrono::milliseconds(30));
        }
        // An empty lower text stands for the Analyze tab. It also empties both Apply labels and
        // removes the lower row from the expected metrics, so the three must be switched together.
        const bool lower = !step.lower.empty();
        controller.Show(step.upper, step.lower, false, {}, focused.x, focused.y, focused.width,
                        focused.height, 3, step.active, lower ? "Apply" : "", lower ? "Apply" : "");
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(w); })) << n;
        // When the bubble was not hidden first, it is already mapped and the wait above returns at
        // once. This pause is then what gives the move and resize time to reach the server.
        pumpFor(std::chrono::milliseconds(150));

        const auto& m = controller.Measures();
        // Recomputed from the measured text sizes with the portable layout functions, so the check
        // does not depend on font metrics. It compares what the X server shows with what that
        // arithmetic asks for.
        const bubble::PanelMetrics expected = bubble::sizePanel(
            {m.upperWidth, m.upperHeight},
            lower ? std::optional<bubble::Size>({m.lowerWidth, m.lowerHeight}) : std::nullopt,
            lower, lower);
        const Rect screen = panel.mainScreenFrame();
        const bubble::Point origin =
            bubble::placePanel(screen, focused, {expected.width, expected.height});
        const GdkRectangle real = serverRect(w);
        EXPECT_EQ(real.x, std::lround(origin.x)) << "show " << n;
        // The origin is the panel's bottom edge, counted up from the bottom of the screen, while X
        // counts down from the top. Adding the height gives the top edge, which is then flipped:
        // on an 800-pixel screen, an origin of 108 and a height of 100 give 800 - 208 = 592.
        EXPECT_EQ(real.y,
                  std::lround(bubble::flipY(origin.y + expected.height, screen.y + screen.height)))
            << "show " << n;
        EXPECT_EQ(real.width, std::lround(expected.width)) << "show " << n;
        EXPECT_EQ(real.height, std::lround(expected.height)) << "show " << n;

        const std::vector<GtkWidget*> labels = bubbleLabels(w);
        // Both areas exist in every show; without a lower text the second is unmapped, not
        // removed. The indexing below relies on there being two, in this order.
        ASSERT_EQ(labels.size(), 2u);
        GtkAllocation up, low;
        gtk_widget_get_allocation(labels[0], &up);
        gtk_widget_get_allocation(labels[1], &low);
        // Widths are rounded up, since rounding to nearest could cut the last glyph: 101.3 needs
        // 102 pixels, not 101. Heights are whole numbers already, so plain rounding is enough for
        // them.
        EXPECT_EQ(up.width, std::lround(std::ceil(m.upperWidth))) << "show " << n;
        EXPECT_EQ(up.height, std::lround(m.upperHeight)) << "show " << n;
        EXPECT_EQ(gtk_widget_get_mapped(labels[1]), lower) << "show " << n;
        if (lower) {
            EXPECT_EQ(low.width, std::lround(std::ceil(m.lowerWidth))) << "show " << n;
            EXPECT_EQ(low.height, std::lround(m.lowerHeight)) << "show " << n;
            EXPECT_EQ(low.x, 12) << "show " << n;
            // The lower text ends 38 pixels above the window's bottom, leaving the strip that
            // holds the Copy button: in a window 150 high it ends at 112.
            EXPECT_EQ(low.y + low.height, real.height - 38) << "show " << n;
        }
        // Checked for the analysis alone. The loading text has no lower row either, but it is too
        // short to reach the wider limit.
        if (step.upper == analysis) {
            // Without a row button the analysis wraps wider and leaves only
            // the margin on its right.
            EXPECT_GT(m.upperWidth, kBubbleLabelWidth) << "show " << n;
            EXPECT_NEAR(real.width - (up.x + up.width), 12, 1) << "show " << n;
        }
    }
    saveScreenshot("bubble-after-sequence.png");
    controller.Hide();
}

// An answer of 200 KB: GDK refuses windows over 32,767 pixels, and a bubble
// as tall as its text would show nothing. It is cut to the screen, the text
// ends in an ellipsis, and Apply is on screen and answers a click.
TEST_F(GtkDesktop, AHugeTextLeavesABubbleWithinTheScreenAndApplyReachable) {
    bubble::Controller controller(panel, widgets, clock);
    controller.Init();
    std::string huge;
    while (huge.size() < 200000) huge += "Every word of this answer is shown again and again. ";
    // Both rows are given, so the long upper text must leave room for the lower text and the
    // buttons as well.
    controller.Show(huge, "她每天去上学。", false, {}, 300, 400, 400, 30, 3, 1, "Apply", "Apply");
    GtkWidget* w = panel.windowForTesting();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(w); }));
    pumpFor(std::chrono::milliseconds(200));
    const Rect screen = panel.mainScreenFrame();
    const GdkRectangle real = serverRect(w);
    // Both edges are checked against the server's geometry, since GDK might report a size that was
    // asked for but not granted.
    EXPECT_GE(real.y, 0);
    EXPECT_LE(real.y + real.height, screen.height);
    EXPECT_GT(real.height, screen.height / 2) << "the room there is, used";
    saveScreenshot("bubble-huge.png");

    GtkWidget* apply = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
    // Stops at the first button labelled Apply. Both rows carry that label and the order of the
    // children is not fixed here, so the check at the end accepts either row's tag.
    for (GList* c = children; c && !apply; c = c->next)
        if (GTK_IS_BUTTON(c->data) &&
            std::string(gtk_button_get_label(GTK_BUTTON(c->data))) == "Apply")
            apply = GTK_WIDGET(c->data);
    g_list_free(children);
    ASSERT_NE(apply, nullptr);
    const GdkRectangle b = screenRect(apply);
    EXPECT_GE(b.y, real.y);
    EXPECT_LE(b.y + b.height, real.y + real.height);
    sink.tags.clear();
    click(b.x + b.width / 2, b.y + b.height / 2);
    EXPECT_TRUE(pumpUntil([&] { return !sink.tags.empty(); }));
    // Fatal on purpose: front() on an empty vector is undefined, and the wait above may have timed
    // out.
    ASSERT_FALSE(sink.tags.empty());
    EXPECT_TRUE(sink.tags.front() == appkit::TagApplyRow0 ||
                sink.tags.front() == appkit::TagApplyRow1);
    controller.Hide();
}

TEST_F(GtkDesktop, PointerBitsIgnoreButtonsAndHidingForgetsThem) {
    bubble::Controller controller(panel, widgets, clock);
    controller.Init();
    // Parks the pointer in the screen's corner, away from where the bubble opens, so that the
    // first entry comes from the move made below.
    movePointer(5, 5);
    controller.Show("A short text.", "", false, {}, 200, 300, 100, 20, 1, 1, "Apply", "");
    GtkWidget* w = panel.windowForTesting();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(w); }));
    pumpFor(std::chrono::milliseconds(100));
    // Reading the flags also clears them. This drops whatever showing the bubble raised, so the
    // next read holds the effect of the next move alone.
    panel.consumeMouseFlags();
    const GdkRectangle r = windowRect(w);

    movePointer(r.x + r.width - 20, r.y + r.height / 2);  // empty background
    EXPECT_TRUE(pumpUntil([&] { return panel.mouseInside(); }));
    EXPECT_EQ(panel.consumeMouseFlags(), kBubbleMouseEntered);

    movePointer(r.x + 12 + 10, r.y + r.height - 8 - 12);  // onto the Copy button
    // A fixed wait, not pumpUntil: the point is that nothing is reported. A GTK button has an X
    // window of its own for input, so moving onto it makes the server send the bubble's window a
    // leave event although the pointer is still within the bubble.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(panel.mouseInside());
    EXPECT_EQ(panel.consumeMouseFlags(), 0) << "entering a button is not leaving the bubble";

    movePointer(r.x + r.width + 40, r.y + r.height + 40);  // out, straight from the button
    EXPECT_TRUE(pumpUntil([&] { return !panel.mouseInside(); }));
    EXPECT_EQ(panel.consumeMouseFlags(), kBubbleMouseExited);

    // Enters and leaves once more without reading the flags, so both bits are pending when the
    // bubble is hidden. Hide must discard them, or the next bubble would start with an old
    // crossing.
    movePointer(r.x + r.width - 20, r.y + r.height / 2);
    ASSERT_TRUE(pumpUntil([&] { return panel.mouseInside(); }));
    movePointer(r.x + r.width + 40, r.y + r.height + 40);
    ASSERT_TRUE(pumpUntil([&] { return !panel.mouseInside(); }));
    controller.Hide();
    EXPECT_EQ(panel.consumeMouseFlags(), 0);
    EXPECT_FALSE(panel.mouseInside());
}

TEST_F(GtkDesktop, DraggingByTheTextMovesTheBubbleAndDraggingAButtonDoesNot) {
    bubble::Controller controller(panel, widgets, clock);
    controller.Init();
    controller.Show("Drag me by this text.", "", false, {}, 200, 300, 100, 20, 1, 1, "", "");
    GtkWidget* w = panel.windowForTesting();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(w); }));
    pumpFor(std::chrono::milliseconds(100));
    const GdkRectangle before = windowRect(w);
    const auto& m = controller.Measures();
    // A point on the upper text (bottom-left content space -> window space).
    const int textX = before.x + 12 + 10;
    // The text's bottom is 38 pixels above the window's bottom, and half its height more reaches
    // its middle. With a text 20 high in a window 70 high, that is 70 - 48 = 22 pixels below the
    // window's top.
    const int textY = before.y + before.height - int(38 + m.upperHeight / 2);
    movePointer(textX, textY);
    pressButton(true);
    // Both moves are measured from the point of the press. The bubble must end up 60 and 70 away,
    // the last offset; adding up the two moves would give 90 and 120.
    movePointer(textX + 30, textY + 50);
    movePointer(textX + 60, textY + 70);
    pressButton(false);
    const GdkRectangle after = windowRect(w);
    EXPECT_EQ(after.x - before.x, 60);
    EXPECT_EQ(after.y - before.y, 70);
    // A drag that starts on the text and ends with a release must not count as pressing anything.
    EXPECT_TRUE(sink.tags.empty());

    // The Copy button: its own press, no drag, and one click reported.
    const int copyX = after.x + 12 + 24, copyY = after.y + after.height - 8 - 12;
    movePointer(copyX, copyY);
    pressButton(true);
    // A small slip that stays inside the button: it must not start a drag, and the release must
    // still count as a click.
    movePointer(copyX + 2, copyY + 1);
    pressButton(false);
    const GdkRectangle still = windowRect(w);
    EXPECT_EQ(still.x, after.x);
    EXPECT_EQ(still.y, after.y);
    EXPECT_EQ(sink.tags, std::vector<int>{appkit::TagBubbleCopy});
    controller.Hide();
}

TEST_F(GtkDesktop, WindowPlacesControlsByBottomLeftFramesAndReportsOnlyUserActions) {
    // Declared before the controls, so it is destroyed after them; the locals here go on owning
    // the controls once they are added as subviews.
    auto window = widgets.newWindow("widgets test", 460, 260);
    auto field = widgets.newTextField("hello", false, {120, 188, 320, 22});
    auto secret = widgets.newTextField("s3cret-value", true, {120, 158, 320, 22});
    auto label =
        widgets.newLabel("A label that is far too long for its little frame", {20, 128, 90, 22});
    auto popup = widgets.newPopup({120, 98, 320, 26}, 3002);
    auto check = widgets.newCheckbox("开启剪贴板监控", {120, 68, 320, 22});
    auto save = widgets.newButton("Save", 1001, true, {230, 12, 100, 28});
    auto cancel = widgets.newButton("Cancel", 1002, false, {340, 12, 100, 28});
    auto qr = widgets.newImageView("https://example.com/portal", {20, 12, 80, 80});
    for (View* v : std::initializer_list<View*>{field.get(), secret.get(), label.get(), popup.get(),
                                                check.get(), save.get(), cancel.get(), qr.get()})
        window->addSubview(*v);
    popup->addItem("DeepSeek");
    popup->addItem("OpenAI");
    popup->setEditable(true);
    window->show();
    window->makeFirstResponder(*field);
    GtkWidget* win = gtkViewOf(*window)->widget();
    // Synthesised keys go to whichever window has the focus, so being mapped is not enough before
    // pressKey.
    ASSERT_TRUE(pumpUntil([&] {
        return gtk_widget_get_mapped(win) && gtk_window_has_toplevel_focus(GTK_WINDOW(win));
    }));
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(window->visible());

    // Frames: bottom-left in the 460 x 260 content, exactly as given.
    GtkAllocation a;
    // GTK counts from the top, so y becomes content height - y - height: Save at 12 and 28 high
    // lands at 260 - 40 = 220, and the field at 188 and 22 high at 260 - 210 = 50.
    gtk_widget_get_allocation(gtkViewOf(*save)->widget(), &a);
    EXPECT_EQ(a.x, 230);
    EXPECT_EQ(a.y, 260 - 12 - 28);
    EXPECT_EQ(a.width, 100);
    EXPECT_EQ(a.height, 28);
    gtk_widget_get_allocation(gtkViewOf(*field)->widget(), &a);
    EXPECT_EQ(a.y, 260 - 188 - 22);
    EXPECT_EQ(a.height, 22);
    gtk_widget_get_allocation(gtkViewOf(*label)->widget(), &a);
    EXPECT_EQ(a.width, 90) << "a long label is cut, not spread over its neighbours";
    gtk_widget_get_allocation(gtkViewOf(*popup)->widget(), &a);
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 26);
    saveScreenshot("widgets.png");

    // Program changes raise nothing; Return in a field presses the default.
    popup->selectIndex(1);
    EXPECT_EQ(popup->selectedIndex(), 1);
    EXPECT_EQ(popup->text(), "OpenAI");
    // Text that matches no item leaves nothing selected, which reads as -1.
    popup->setText("my-own-model");
    EXPECT_EQ(popup->selectedIndex(), -1);
    // Out of range for two items: the call is ignored and the typed text stays.
    popup->selectIndex(7);
    EXPECT_EQ(popup->text(), "my-own-model");
    pressKey(XK_Return);
    EXPECT_TRUE(pumpUntil([&] { return !sink.tags.empty(); }));
    // Save's tag alone in the list proves two things: Return in the field pressed the default
    // button, and none of the popup changes above was reported.
    EXPECT_EQ(sink.tags, std::vector<int>{1001});
    // A user's pick reports the tag; typed text does not.
    gtk_combo_box_set_active(GTK_COMBO_BOX(gtkViewOf(*popup)->widget()), 0);
    window->makeFirstResponder(*popup);
    pumpFor(std::chrono::milliseconds(50));
    pressKey(XK_x);
    // Typing makes the text differ from the picked item, so the index falls back to -1. The tag
    // list compared next must not have grown from it.
    EXPECT_TRUE(pumpUntil([&] { return popup->selectedIndex() == -1; }));
    EXPECT_EQ(sink.tags, (std::vector<int>{1001, 3002}));

    const GdkRectangle c = screenRect(gtkViewOf(*cancel)->widget());
    click(c.x + c.width / 2, c.y + c.height / 2);
    EXPECT_TRUE(pumpUntil([&] { return sink.tags.size() == 3; }));
    EXPECT_EQ(sink.tags, (std::vector<int>{1001, 3002, 1002}));
    // The tag is read when the click happens, not fixed at creation, and 0 is reported like any
    // other value.
    cancel->setTag(0);
    click(c.x + c.width / 2, c.y + c.height / 2);
    EXPECT_TRUE(pumpUntil([&] { return sink.tags.size() == 4; }));
    EXPECT_EQ(sink.tags.back(), 0);

    EXPECT_FALSE(check->checked());
    const GdkRectangle k = screenRect(gtkViewOf(*check)->widget());
    // Near the left end, on the box itself; the control's frame is far wider than its mark and
    // text.
    click(k.x + 8, k.y + k.height / 2);
    EXPECT_TRUE(pumpUntil([&] { return check->checked(); }));
    EXPECT_EQ(sink.tags.size(), 4u) << "checkboxes report nothing";

    // The secure field shows dots to accessibility readers, never the text.
    EXPECT_EQ(secret->text(), "s3cret-value");
    AtkObject* acc = gtk_widget_get_accessible(gtkViewOf(*secret)->widget());
    ASSERT_TRUE(ATK_IS_TEXT(acc));
    // An end of -1 asks for the whole text. The string is a new allocation that the caller frees
    // with g_free. The search is for a fragment of the value, so showing part of it would fail
    // too.
    gchar* shown = atk_text_get_text(ATK_TEXT(acc), 0, -1);
    EXPECT_EQ(std::string(shown).find("s3cret"), std::string::npos);
    g_free(shown);

    // NUL ends a text; ill-formed bytes do not break GTK.
    field->setText(std::string("abc\0def", 7));
    EXPECT_EQ(field->text(), "abc");
    field->setText("x\xff");
    // The stray byte comes back as U+FFFD, the replacement character, whose UTF-8 form is these
    // three bytes. The valid part before it is kept.
    EXPECT_EQ(field->text(), "x\xEF\xBF\xBD");

    // Closing only hides; show brings the same window back.
    window->close();
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(window->visible());
    window->show();
    EXPECT_TRUE(window->visible());
    window->orderOut();
    EXPECT_FALSE(window->visible());
}

TEST_F(GtkDesktop, WindowsOpenCentredOnTheScreen) {
    auto window = widgets.newWindow("centred", 260, 300);
    window->show();
    GtkWidget* win = gtkViewOf(*window)->widget();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(win); }));
    pumpFor(std::chrono::milliseconds(100));
    GdkRectangle area;
    // The centre is that of the first monitor's work area, which leaves out panels and docks, not
    // of the whole screen.
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    const GdkRectangle r = windowRect(win);
    // Halves are taken as floating point so that odd sizes lose nothing, and 2 pixels of slack
    // allow for rounding. In an area 1280 wide starting at 0, a window 260 wide stands at about x
    // 510.
    EXPECT_NEAR(r.x + r.width / 2.0, area.x + area.width / 2.0, 2);
    EXPECT_NEAR(r.y + r.height / 2.0, area.y + area.height / 2.0, 2);
    window->orderOut();
}

// The session is read from the environment once; a Wayland display alone
// (an X session with a nested compositor) is not a Wayland session.
TEST(Session, DetectedFromTheEnvironment) {
    struct Case {
        const char* waylandDisplay;
        const char* type;
        const char* desktop;
        bool wayland;
        DesktopKind kind;
    };
    // Wayland needs both a non-empty display name and a session type of wayland in any letter
    // case; either one alone gives false. The desktop kind is found independently of that, by
    // whole entries of the colon-separated list: ubuntu:GNOME matches, GNOME-Flashback does not.
    const Case cases[] = {
        {nullptr, "x11", "GNOME", false, DesktopKind::Gnome},
        {"wayland-0", "wayland", "GNOME", true, DesktopKind::Gnome},
        {"wayland-0", "wayland", "ubuntu:GNOME", true, DesktopKind::Gnome},
        {"wayland-0", "Wayland", "sway", true, DesktopKind::Wlroots},
        {"wayland-1", "wayland", "KDE", true, DesktopKind::Kde},
        {"wayland-0", "x11", "GNOME", false, DesktopKind::Gnome},
        {"", "wayland", "sway", false, DesktopKind::Wlroots},
        {"wayland-0", nullptr, nullptr, false, DesktopKind::Other},
        {"wayland-0", "wayland", "GNOME-Flashback:Unity", true, DesktopKind::Other},
    };
    for (const Case& c : cases) {
        // Stands in for getenv, with null for an unset variable, so the cases neither read nor
        // change the environment of the test process.
        auto get = [&](const char* name) -> const char* {
            const std::string_view n(name);
            if (n == "WAYLAND_DISPLAY") return c.waylandDisplay;
            if (n == "XDG_SESSION_TYPE") return c.type;
            if (n == "XDG_CURRENT_DESKTOP") return c.desktop;
            return nullptr;
        };
        const SessionInfo info = DetectSession(get);
        EXPECT_EQ(info.wayland, c.wayland) << (c.desktop ? c.desktop : "-");
        EXPECT_EQ(info.desktop, c.kind) << (c.desktop ? c.desktop : "-");
    }
}

// Without a positioning source the bubble goes to the bottom-right corner
// of the screen, never to coordinates that mean something else.
TEST(Session, FallbackAnchorIsTheBottomRightCorner) {
    // This test is outside the GtkDesktop fixture and may run without it, so it initialises GTK
    // itself; calling this again is harmless.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    X11Session session(nullptr);
    const Rect a = session.fallbackAnchor();
    // The numbers assume a 1280 x 800 screen, so the X server the tests run under must have that
    // size. The anchor has to lie less than 64 pixels from the corner and still on the screen.
    EXPECT_GT(a.x, 1280 - 64);
    EXPECT_LT(a.x, 1280);
    EXPECT_GT(a.y, 800 - 64);
    EXPECT_LT(a.y, 800);
}

// What the shell extension says of the focused window decides how another
// application's extents are placed: only that window's own origin moves
// them, and a window-relative answer with nothing to place it goes to the
// corner instead of landing at wrong coordinates.
TEST(Session, GnomePlacesExtentsByTheFocusedWindowOnly) {
    using Kind = Placement::Kind;
    const FocusedWindowInfo gedit{true, 42, true, Rect{163, 15, 900, 700}};
    const FocusedWindowInfo xterm{true, 42, false, Rect{10, 20, 300, 200}};
    // The shell answered that no window has the focus, which is not the same as std::nullopt, no
    // answer at all. Both leave window-relative extents without a place.
    const FocusedWindowInfo none{};
    struct Case {
        const char* what;
        std::optional<FocusedWindowInfo> focused;
        std::int64_t pid;
        bool windowRelative;
        Kind kind;
        Point origin;
    };
    // A focused Wayland window of the same process places the extents by its own origin, even if
    // they claim to be global. Otherwise global extents are used as screen coordinates, and
    // relative ones are Unknown.
    const Case cases[] = {
        {"its Wayland window", gedit, 42, true, Kind::Window, {163, 15}},
        {"its Wayland window at 0,0 reports no less", gedit, 42, false, Kind::Window, {163, 15}},
        {"its XWayland window", xterm, 42, false, Kind::Screen, {}},
        {"another application's window", gedit, 7, true, Kind::Unknown, {}},
        {"another application, global extents", gedit, 7, false, Kind::Screen, {}},
        {"no focused window", none, 42, true, Kind::Unknown, {}},
        {"no answer from the shell", std::nullopt, 42, true, Kind::Unknown, {}},
        {"no answer, global extents", std::nullopt, 42, false, Kind::Screen, {}},
    };
    for (const Case& c : cases) {
        const Placement p = GnomePlacement(c.focused, c.pid, c.windowRelative);
        EXPECT_EQ(p.kind, c.kind) << c.what;
        // The origin has a meaning for Kind::Window alone, so the other cases do not compare it.
        if (c.kind == Kind::Window) {
            EXPECT_EQ(p.origin.x, c.origin.x) << c.what;
            EXPECT_EQ(p.origin.y, c.origin.y) << c.what;
        }
    }
}

// Mutter shows a client on a x2 monitor twice as large as the client
// measures its surface (device-pixel layout): window units are doubled.
TEST(Session, GnomeScalesWindowUnitsByHowLargeMutterShowsTheWindow) {
    const FocusedWindowInfo gedit{true, 42, true, Rect{1280, 30, 1800, 1400}};
    struct Case {
        const char* what;
        double surfaceWidth;
        double scale;
    };
    // The shell shows the window 1800 wide. A surface of 900 gives 2 and one of 1800 gives 1; 1800
    // / 1000 = 1.8 is no whole factor, and a width of 0 gives nothing to divide by, so both stay
    // at 1. The surface height is 700 in each case, so the width is what decides.
    const Case cases[] = {
        {"x2 monitor", 900, 2},
        {"x1 monitor", 1800, 1},
        {"a ratio that is no whole factor is not guessed at", 1000, 1},
        {"the client says nothing of its surface", 0, 1},
    };
    for (const Case& c : cases) {
        const Placement p =
            GnomePlacement(gedit, 42, true, ClientFrame{{c.surfaceWidth, 700}, {}, ""});
        EXPECT_EQ(p.kind, Placement::Kind::Window) << c.what;
        EXPECT_EQ(p.scale, c.scale) << c.what;
    }
    // The widths would give 2 here as well, but the focused window belongs to another process, so
    // its size says nothing about this client.
    EXPECT_EQ(GnomePlacement(gedit, 7, true, ClientFrame{{900, 700}, {}, ""}).scale, 1);
}

// The KWin script's reports: each carries what changed; what it leaves out
// keeps its last value, and a malformed report changes nothing.
TEST(Session, KWinReportsFoldIntoTheLastKnownState) {
    KWinState s;
    // The adjacent raw strings join into a single JSON text holding a window, two monitors and the
    // pointer.
    ASSERT_TRUE(ApplyKWinReport(
        R"({"window":{"pid":42,"frame":[190,26,900,747],"buffer":[164,3,952,799],"x11":false},)"
        R"("screens":[{"frame":[0,0,1280,800],"work":[0,0,1280,760]},)"
        R"({"frame":[-1920,0,1920,1080],"work":[0,0,0,0]}],"pointer":[639,399]})",
        s));
    ASSERT_TRUE(s.window && s.window->found);
    EXPECT_EQ(s.window->pid, 42);
    EXPECT_TRUE(s.window->wayland);
    // The window's origin comes from buffer, which starts at 164,3, and not from frame, which
    // starts at 190,26.
    EXPECT_EQ(s.window->buffer.x, 164);
    EXPECT_EQ(s.window->buffer.y, 3);
    ASSERT_EQ(s.monitors.size(), 2u);
    EXPECT_EQ(s.monitors[0].workArea.height, 760);
    // An empty work area is no work area: the whole screen.
    EXPECT_EQ(s.monitors[1].workArea.x, -1920);
    EXPECT_EQ(s.monitors[1].workArea.width, 1920);
    ASSERT_TRUE(s.pointer);
    EXPECT_EQ(s.pointer->x, 639);

    // A window moved, then an XWayland window activated: screens and
    // pointer stay.
    ASSERT_TRUE(ApplyKWinReport(
        R"({"window":{"pid":7,"frame":[0,0,10,10],"buffer":[5,6,10,10],"x11":true}})", s));
    EXPECT_EQ(s.window->pid, 7);
    EXPECT_FALSE(s.window->wayland);
    EXPECT_EQ(s.monitors.size(), 2u);
    EXPECT_EQ(s.pointer->y, 399);
    // No active window (the desktop).
    ASSERT_TRUE(ApplyKWinReport(R"({"window":null,"pointer":[1,2]})", s));
    // A null window differs from one left out: it replaces the last window with one marked as not
    // found, while a missing key keeps the old one. The optional stays filled, which the
    // comparisons below depend on.
    EXPECT_FALSE(s.window->found);
    EXPECT_EQ(s.pointer->x, 1);

    // A copy, not a reference, so that it keeps the state from before the malformed reports.
    const KWinState before = s;
    for (const char* bad : {
             "",
             "not json",
             "[1,2]",
             R"({"window":{"pid":"42","buffer":[1,2,3,4]}})",
             R"({"window":{"pid":42,"buffer":[1,2,3]}})",
             R"({"window":{"pid":42}})",
             R"({"screens":{"frame":[0,0,1,1]}})",
             R"({"pointer":[1]})",
             R"({"pointer":["1","2"]})",
             // A bad piece spoils the report's good ones too.
             R"({"window":{"pid":9,"buffer":[1,2,3,4]},"pointer":"here"})",
         }) {
        EXPECT_FALSE(ApplyKWinReport(bad, s)) << bad;
        // Nothing may be stored until the whole report has been checked. In the last one the
        // window is well formed, but the bad pointer must keep pid 9 out of the state.
        EXPECT_EQ(s.window->pid, before.window->pid) << bad;
        EXPECT_EQ(s.pointer->x, before.pointer->x) << bad;
        EXPECT_EQ(s.monitors, before.monitors) << bad;
    }
}

}  // namespace
}  // namespace mivra::platform::linux_desktop
