// The real agent in a headless KDE Plasma session (KWin on a virtual output,
// XWayland, KDE's portal) against a Wayland-native gedit: the bubble beside
// the typed sentence (from our KWin script's window rectangle), Apply pasted
// through the remote desktop portal and read back, the settings key through
// KGlobalAccel, the hints for KDE; and KWrite, a Qt editor started before the
// agent, found and served. Keys are typed through a remote desktop portal
// session of the test's own, as XTest keys never reach Wayland clients.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/agent_harness.hpp"
#include "desktop/atspi_reader.hpp"
#include "desktop/kde_desktop.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kControl = 0xffe3, kShift = 0xffe1, kComma = 0x2c, kReturn = 0xff0d,
                   kEnd = 0xff57;
constexpr int kScreenWidth = 1280;

struct Desktop {
    fs::path dir;
    KdeDesktop kde;
    DemoProvider provider;
    Process editor;
    AgentRun agent;
    AxObject view;
    std::string app, error;

    // `app`: "gedit" (GTK 3) or "kwrite" (Qt 5), started and active before
    // the agent starts. `screenReader`: the accessibility bus's
    // ScreenReaderEnabled already on (Plasma's screen reader setting).
    std::string start(const std::string& name, const std::string& editorApp,
                      bool screenReader = false, int outputs = 1) {
        app = editorApp;
        dir = fs::absolute("wayland-" + name);
        fs::remove_all(dir);
        if (!kde.start(dir / "session", outputs)) return "KDE session: " + kde.error();
        axInit();
        std::string why;
        if (!provider.start(dir / "requests.log", why)) return "provider: " + why;
        std::ofstream(dir / "doc.txt") << "";
        if (screenReader &&
            run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                 "string:ScreenReaderEnabled", "variant:boolean:true"}) != 0)
            return "could not turn ScreenReaderEnabled on";
        SpawnOptions o;
        o.keepStderr = true;
        std::vector<std::string> argv;
        if (app == "gedit") {
            o.extraEnv = {"GDK_BACKEND=wayland"};
            argv = {"gedit", "--standalone", (dir / "doc.txt").string()};
        } else {
            // As Plasma starts Qt programs: Wayland-native, nothing forcing
            // their accessibility on.
            o.extraEnv = {"QT_QPA_PLATFORM=wayland"};
            argv = {app, (dir / "doc.txt").string()};
        }
        if (!editor.start(argv, o)) return app + ": " + editor.error();
        // The editor's window is active before the agent starts, as when a
        // user starts the agent beside work already open.
        if (!waitFor(
                [&] {
                    auto a = kde.activeWindow();
                    return a && a->pid == editor.pid();
                },
                30s))
            return app + "'s window never became active";
        if (!agent.start(dir / "agent", provider.url(), {}, why)) return "agent: " + why;
        if (!findView(app == "gedit" ? 30s : 10s))
            return app + "'s text view is not on the accessibility bus";
        std::this_thread::sleep_for(500ms);
        return {};
    }

    bool findView(std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                AxObject a = axApplication(app);
                if (!a) return false;
                // KWrite has more editable text (its search bar's) than
                // the document, which has the focus.
                view = axFind(a, [&](const AxInfo& i) {
                    return i.role == "text" && i.editable && (app == "gedit" || i.focused);
                });
                return view != nullptr;
            },
            limit);
    }

    std::string logs() const {
        return "---- kwin and bus ----\n" + kde.log() + "\n---- agent ----\n" + agent.log();
    }
};

// The on-screen box of `needle` in the editor's view: the window's buffer
// origin (from a KWin script of the test's own) plus the range's
// window-relative extents.
std::optional<WindowBox> textOnScreen(Desktop& d, const std::string& needle) {
    const auto w = d.kde.activeWindow();
    if (!w || w->x11) return std::nullopt;
    // Whichever object holds it: KWrite's document is not the first
    // editable text it shows.
    AxObject holder = axTextHolder(axApplication(d.app), needle);
    if (!holder) return std::nullopt;
    auto range = axFindRange(holder, needle);
    if (!range) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(holder.get());
    if (!text) return std::nullopt;
    // The box from the first character to the last: Qt 5 answers no range
    // extents. KWrite's characters have no height (the line's top edge).
    GError* e1 = nullptr;
    GError* e2 = nullptr;
    AtspiRect* a =
        atspi_text_get_character_extents(text, range->first, ATSPI_COORD_TYPE_WINDOW, &e1);
    AtspiRect* b =
        atspi_text_get_character_extents(text, range->second - 1, ATSPI_COORD_TYPE_WINDOW, &e2);
    g_object_unref(text);
    const bool failed = e1 || e2 || !a || !b || a->width <= 0 || a->height < 0 || b->height < 0;
    g_clear_error(&e1);
    g_clear_error(&e2);
    std::optional<WindowBox> out;
    if (!failed) {
        const int x = std::min(a->x, b->x), y = std::min(a->y, b->y);
        out = WindowBox{w->x + x, w->y + y, std::max(a->x + a->width, b->x + b->width) - x,
                        std::max(a->y + a->height, b->y + b->height) - y};
    }
    g_free(a);
    g_free(b);
    return out;
}

std::optional<WindowBox> bubbleWindow() {
    auto w = findWindow("^mivra-grammar bubble$");
    return w ? geometry(*w) : std::nullopt;
}

// Left edges together; the bubble 8 px above the line or, without room
// there, 8 px below it. Prints what was measured.
void expectBesideText(const WindowBox& shown, const WindowBox& text) {
    const int above = text.y - (shown.y + shown.height);
    const int below = shown.y - (text.y + text.height);
    std::cout << "bubble " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
              << "; text " << text.x << "," << text.y << " " << text.width << "x" << text.height
              << "; left edges " << shown.x - text.x << " px apart, gap "
              << (std::abs(above - 8) < std::abs(below - 8) ? above : below) << " px ("
              << (std::abs(above - 8) < std::abs(below - 8) ? "above" : "below") << ")\n";
    EXPECT_NEAR(shown.x, text.x, 4) << "text at " << text.x << "," << text.y;
    EXPECT_TRUE(std::abs(above - 8) <= 4 || std::abs(below - 8) <= 4)
        << "bubble at y " << shown.y << ".." << shown.y + shown.height << ", text at " << text.y
        << ".." << text.y + text.height;
}

// KWrite's characters report no height, so the agent places the bubble by
// the text field's box (its top-left corner): near the line, not at it.
void expectNearKWriteText(const WindowBox& shown, const WindowBox& text) {
    const int gapAbove = text.y - (shown.y + shown.height);
    std::cout << "bubble " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
              << "; line starts at " << text.x << "," << text.y << "; " << text.x - shown.x
              << " px left of it, bottom " << gapAbove << " px above its top\n";
    EXPECT_TRUE(text.x - shown.x >= 0 && text.x - shown.x <= 60) << "left edge " << shown.x;
    EXPECT_TRUE(gapAbove >= 0 && gapAbove <= 40) << "bottom " << shown.y + shown.height;
}

int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

class KdeWayland : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        d_->error = d_->start("kde", "gedit");
    }
    static void TearDownTestSuite() {
        delete d_;
        d_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d_->error.empty()) << d_->error << "\n" << d_->logs(); }
    void TearDown() override {
        if (HasFailure()) std::cerr << d_->logs();
    }

    // A new line, `sentence` typed at its end, and the bubble for it.
    std::optional<BubbleLayout> typeSentence(const std::string& sentence,
                                             const std::string& corrected) {
        if (!waitFor(
                [&] {
                    auto a = d_->kde.activeWindow();
                    return a && a->pid == d_->editor.pid();
                },
                5s))
            ADD_FAILURE() << d_->app << "'s window is not active";
        d_->kde.chord({kControl}, kEnd);
        if (!axText(d_->view).value_or("").empty()) d_->kde.tap(kReturn);
        d_->kde.type(sentence);
        return d_->agent.waitForBubble(corrected);
    }

    static ::testing::AssertionResult editorGets(const std::string& text,
                                                 std::chrono::milliseconds limit) {
        if (waitFor([&] { return axText(d_->view).value_or("").find(text) != std::string::npos; },
                    limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the editor holds: " << axText(d_->view).value_or("?");
    }

    // Clicks Apply and returns how long until the editor read back `fixed`.
    static std::optional<std::chrono::milliseconds> applyAndTime(const BubbleLayout& bubble,
                                                                 const std::string& fixed) {
        const auto [x, y] = applyRow0(bubble);
        const auto t0 = Clock::now();
        clickAt(x, y);
        if (!waitFor([&] { return axText(d_->view).value_or("").find(fixed) != std::string::npos; },
                     15s))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }

    static Desktop* d_;
};
Desktop* KdeWayland::d_ = nullptr;

TEST_F(KdeWayland, BubbleSitsBesideTheTypedSentenceAndTheHintsFitKde) {
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, "She go to school every days.");
    ASSERT_TRUE(shown && text);
    expectBesideText(*shown, *text);
    EXPECT_LT(shown->x + shown->width, kScreenWidth - 20) << "the corner, not the text";

    const std::string log = d_->agent.log();
    EXPECT_NE(log.find("KWin 脚本已加载"), std::string::npos);
    EXPECT_NE(log.find("提示（KDE Plasma）：点「应用」时，修改经远程桌面门户"), std::string::npos);
    EXPECT_EQ(log.find("gsettings"), std::string::npos) << "a GNOME command on KDE";
    EXPECT_EQ(log.find("提示：当前桌面没有提供窗口位置"), std::string::npos);
}

TEST_F(KdeWayland, ApplyIsPastedThroughThePortal) {
    // The first Apply starts the portal session (KDE 5.27 grants keyboard
    // only sessions without a dialog); the second finds it ready.
    for (auto [typed, fixed] : {std::pair{"I has a apple.", "I have an apple."},
                                std::pair{"He don't like coffee.", "He doesn't like coffee."}}) {
        const int fallbacks = count(d_->agent.log(), "粘贴未生效");
        const auto bubble = typeSentence(typed, fixed);
        ASSERT_TRUE(bubble);
        const auto took = applyAndTime(*bubble, fixed);
        ASSERT_TRUE(took) << "the editor holds: " << axText(d_->view).value_or("?");
        std::cout << "Apply of \"" << typed << "\" read back after " << took->count() << " ms\n";
        EXPECT_TRUE(waitFor(
            [] { return d_->agent.log().find("远程桌面门户已允许") != std::string::npos; }, 5s));
        EXPECT_EQ(count(d_->agent.log(), "粘贴未生效"), fallbacks) << "the paste did not land";
    }
    EXPECT_EQ(count(d_->agent.log(), "正在启动远程桌面门户会话"), 1);
    EXPECT_NE(axText(d_->view).value_or("").find("I have an apple."), std::string::npos);
}

TEST_F(KdeWayland, SettingsKeyThroughKGlobalAccelOpensTheSettings) {
    ASSERT_NE(d_->agent.log().find("已注册为 KDE 全局快捷键"), std::string::npos);
    d_->kde.chord({kControl, kShift}, kComma);
    std::optional<std::string> win;
    EXPECT_TRUE(
        waitFor([&] { return (win = findWindow("^mivra-grammar 设置$")).has_value(); }, 10s))
        << "the settings key opened no settings window";
}

// Two outputs side by side: gedit moved onto the second, its bubble beside
// the sentence there.
class KdeWaylandTwoScreens : public KdeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        d_->error = d_->start("kde-two", "gedit", false, 2);
    }
};

TEST_F(KdeWaylandTwoScreens, BubbleSitsBesideTheSentenceOnTheSecondScreen) {
    const auto first = d_->kde.activeWindow();
    ASSERT_TRUE(first);
    ASSERT_TRUE(d_->kde.moveActiveToNextScreen());
    std::optional<KdeDesktop::Active> moved;
    ASSERT_TRUE(waitFor(
        [&] {
            moved = d_->kde.activeWindow();
            return moved && moved->x >= 1280;
        },
        5s))
        << "gedit stays at x " << (moved ? moved->x : -1);
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, "She go to school every days.");
    ASSERT_TRUE(shown) << "no bubble window";
    ASSERT_TRUE(text) << "no box for the sentence";
    EXPECT_GE(text->x, 1280);
    expectBesideText(*shown, *text);
}

// KWrite, a Qt editor, started and active before the agent. Qt 5 joins the
// accessibility bus only when ScreenReaderEnabled is on as it starts.
class KdeWaylandKWrite : public KdeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        d_->error = d_->start("kde-kwrite", "kwrite", /*screenReader=*/true);
    }
};

TEST_F(KdeWaylandKWrite, StartedBeforeTheAgentItIsFoundAndServed) {
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    EXPECT_EQ(d_->agent.log().find("非文本输入域"), std::string::npos);
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, "She go to school every days.");
    ASSERT_TRUE(shown) << "no bubble window";
    ASSERT_TRUE(text) << "no box for the sentence";
    expectNearKWriteText(*shown, *text);
}

// The flag off when KWrite started: nothing can read it until it is started
// again, which the agent says, naming it; started again, it is served.
class KdeWaylandKWriteBeforeAccessibility : public KdeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        d_->error = d_->start("kde-kwrite-late", "kwrite", /*screenReader=*/false);
        // The view is not there to find: that is the point.
        if (d_->error.find("not on the accessibility bus") != std::string::npos) d_->error.clear();
    }
};

TEST_F(KdeWaylandKWriteBeforeAccessibility, AgentSaysToRestartItAndItIsServedOnceRestarted) {
    EXPECT_TRUE(waitFor(
        [] {
            const std::string log = d_->agent.log();
            return log.find("提示：kwrite 不提供辅助功能信息") != std::string::npos &&
                   log.find("请重新启动 kwrite") != std::string::npos;
        },
        10s))
        << "no hint naming KWrite";
    EXPECT_NE(d_->agent.log().find("「系统设置 → 辅助功能 → 屏幕阅读器」"), std::string::npos);

    d_->editor.stop();
    SpawnOptions o;
    o.keepStderr = true;
    o.extraEnv = {"QT_QPA_PLATFORM=wayland"};
    ASSERT_TRUE(d_->editor.start({"kwrite", (d_->dir / "doc.txt").string()}, o));
    ASSERT_TRUE(d_->findView(30s)) << "KWrite started again is still not on the bus";
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, "She go to school every days.");
    ASSERT_TRUE(shown) << "no bubble window";
    ASSERT_TRUE(text) << "no box for the sentence";
    expectNearKWriteText(*shown, *text);
}

}  // namespace
}  // namespace mivra::testing
