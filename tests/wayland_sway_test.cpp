// The agent in a headless sway session against Wayland-native gedit: the
// bubble beside the typed sentence (checked against a screenshot taken by
// grim, not against the agent's own arithmetic), gone on the next key, and
// Apply's paste reaching gedit through the agent's virtual keyboard, read
// back over AT-SPI. The test types with a virtual keyboard of its own.
// A failing case prints sway's and the agent's logs and keeps a screenshot
// under artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/agent_harness.hpp"
#include "desktop/atspi_reader.hpp"
#include "desktop/fixture_client.hpp"
#include "desktop/sway_desktop.hpp"
#include "platform/linux/sway_session.hpp"
#include "platform/linux/wayland/virtual_keyboard.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::linux_desktop::wayland::VirtualKeyboard;

const std::string kSentence = "She go to school every days.";
const std::string kCorrected = "She goes to school every day.";
const std::string kSecond = " They was happy with the results.";
const std::string kSecondCorrected = "They were happy with the results.";

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 one past the last pixel
};

// gedit's window as sway shows it (its own rectangle, without sway's title
// bar and borders).
std::optional<Box> geditWindow(const SwayDesktop& sway) {
    auto tree = sway.swaymsg("-t get_tree");
    if (!tree) return std::nullopt;
    for (const auto& v : platform::linux_desktop::ParseSwayTree(*tree)) {
        if (!v.focused || v.xwayland) continue;
        return Box{int(v.content.x), int(v.content.y), int(v.content.x + v.content.width),
                   int(v.content.y + v.content.height)};
    }
    return std::nullopt;
}

// Where pixels changed between two screenshots inside `area`, leaving out
// `skip` (the bubble, which shows in the second).
std::optional<Box> changed(const Screen& a, const Screen& b, Box area, Box skip) {
    std::optional<Box> out;
    for (int y = std::max(area.y0, 0); y < std::min(area.y1, a.height); ++y) {
        for (int x = std::max(area.x0, 0); x < std::min(area.x1, a.width); ++x) {
            if (x >= skip.x0 && x < skip.x1 && y >= skip.y0 && y < skip.y1) continue;
            if (a.same(b, x, y)) continue;
            if (!out) out = Box{x, y, x + 1, y + 1};
            out->x0 = std::min(out->x0, x);
            out->y0 = std::min(out->y0, y);
            out->x1 = std::max(out->x1, x + 1);
            out->y1 = std::max(out->y1, y + 1);
        }
    }
    return out;
}

// The typed sentence's ink: what changed in gedit's text area (below its 47
// px header bar, whose title gains a star, above its status bar, whose
// column count changes); the bubble 8 px above or below it, left-aligned.
void expectBesideInk(Box window, const Screen& before, const Screen& after,
                     const WindowBox& bubble) {
    const Box textArea{window.x0, window.y0 + 48, window.x1, window.y1 - 40};
    const Box skip{bubble.x - 2, bubble.y - 2, bubble.x + bubble.width + 2,
                   bubble.y + bubble.height + 2};
    const auto ink = changed(before, after, textArea, skip);
    ASSERT_TRUE(ink) << "the sentence does not show in gedit's window";
    const int top = bubble.y, bottom = bubble.y + bubble.height;
    ASSERT_TRUE(bottom <= ink->y0 || top >= ink->y1)
        << "the bubble (y " << top << ".." << bottom << ") covers the sentence (y " << ink->y0
        << ".." << ink->y1 << ")";
    // 8 px from the line; the caret, drawn the line's height, is part of
    // the ink.
    const int gap = bottom <= ink->y0 ? ink->y0 - bottom : top - ink->y1;
    EXPECT_NEAR(gap, 8, 3) << "bubble y " << top << ".." << bottom << ", ink y " << ink->y0 << ".."
                           << ink->y1;
    EXPECT_NEAR(bubble.x, ink->x0, 4) << "ink x " << ink->x0 << ".." << ink->x1;
    std::cout << "bubble at (" << bubble.x << ", " << top << ")-(" << bubble.x + bubble.width
              << ", " << bottom << "), sentence ink (" << ink->x0 << ", " << ink->y0 << ")-("
              << ink->x1 << ", " << ink->y1 << "): gap " << gap << " px\n";
}

// One sway session, gedit and demo provider for the whole program: libatspi
// keeps its first accessibility bus for the life of the process. Each test
// starts the agent afresh on an empty document.
struct SharedSession {
    fs::path dir;
    SwayDesktop sway;
    DemoProvider provider;
    Process gedit;
    AxObject view;
    std::unique_ptr<VirtualKeyboard> keyboard;
    std::string error;

    bool start() {
        dir = fs::absolute("sway-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!sway.start(dir)) return error = sway.error(), false;
        axInit();
        if (!provider.start(dir / "requests.jsonl", error)) return false;
        return startGedit();
    }

    bool startGedit() {
        const fs::path home = dir / "gedit-home";
        fs::create_directories(home / ".config" / "gtk-3.0");
        // A blinking caret would show up in the screenshots' difference.
        std::ofstream(home / ".config" / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-cursor-blink=false\n";
        std::ofstream(dir / "doc.txt");
        SpawnOptions o;
        o.extraEnv = {"GDK_BACKEND=wayland", "HOME=" + home.string(),
                      "XDG_CONFIG_HOME=" + (home / ".config").string(),
                      "XDG_DATA_HOME=" + (home / ".local/share").string(), "NO_AT_BRIDGE=0"};
        if (!gedit.start({"sh", "-c",
                          "exec gedit --standalone " + shellQuote((dir / "doc.txt").string()) +
                              " > " + shellQuote((dir / "gedit.log").string()) + " 2>&1"},
                         o))
            return error = gedit.error(), false;
        if (!waitFor([&] { return geditWindow(sway).has_value(); }, 30s))
            return error = "gedit's window did not show in sway", false;
        if (!waitFor(
                [&] {
                    auto app = axApplication("gedit");
                    if (!app) return false;
                    view = axFind(app, [](const AxInfo& i) { return i.editable && i.text; });
                    return view != nullptr;
                },
                30s))
            return error = "gedit's text view is not on the accessibility bus", false;
        // The seat has no keyboard until ours: gedit's view takes the focus
        // once there is one.
        keyboard = VirtualKeyboard::connect(nullptr, error);
        if (!keyboard) return false;
        if (!waitFor([&] { return axFocused(view); }, 10s))
            return error = "gedit's text view has no focus", false;
        return true;
    }

    ~SharedSession() {
        gedit.stop();
        provider.stop();
        keyboard.reset();
        sway.stop();
    }
};

class SwayWayland : public ::testing::Test {
    friend class StopSharedSession;

  protected:
    static void SetUpTestSuite() {
        if (shared_ || !capture("command -v sway grim")) return;
        shared_ = new SharedSession;
        if (!shared_->start()) std::cerr << "sway session: " << shared_->error << "\n";
    }

    void SetUp() override {
        if (!capture("command -v sway grim")) GTEST_SKIP() << "sway or grim is not installed";
        ASSERT_TRUE(shared_ && shared_->error.empty()) << (shared_ ? shared_->error : "") << "\n"
                                                       << (shared_ ? shared_->sway.log() : "");
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = shared_->dir / name;
        fs::create_directories(dir_);
        // An empty document, the caret at its start.
        ASSERT_TRUE(keyboard().control('a'));
        ASSERT_TRUE(keyboard().type("\b"));
        ASSERT_TRUE(waitFor([&] { return text().empty(); }, 5s)) << "gedit holds: " << text();
    }

    void TearDown() override {
        if (HasFailure() && shared_) {
            screenshot();
            std::cerr << "---- sway log (end) ----\n"
                      << shared_->sway.log() << "\n---- agent log ----\n"
                      << agent_.log() << "\n---- gedit ----\n"
                      << readFile(shared_->dir / "gedit.log") << "\n";
        }
        agent_.stop();
    }

    void startAgent() {
        std::string error;
        ASSERT_TRUE(agent_.start(dir_ / "agent", shared_->provider.url(), {}, error))
            << error << "\n"
            << agent_.log();
    }

    VirtualKeyboard& keyboard() { return *shared_->keyboard; }
    // At a typist's pace, as xdotool types in the X11 tests: text that is
    // all there when the agent first looks is not the user's typing.
    bool typeText(const std::string& text) {
        for (char c : text) {
            if (!keyboard().type(std::string(1, c))) return false;
            std::this_thread::sleep_for(40ms);
        }
        return true;
    }
    SwayDesktop& sway() { return shared_->sway; }
    std::string text() const { return axText(shared_->view).value_or("<unreadable>"); }

    void screenshot() const {
        fs::create_directories("artifacts");
        run({"grim", "artifacts/sway-" + dir_.filename().string() + ".png"});
    }

    static SharedSession* shared_;
    fs::path dir_;
    AgentRun agent_;
};

SharedSession* SwayWayland::shared_ = nullptr;

// The session goes down with the program, after the last test.
class StopSharedSession : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!SwayWayland::shared_) return;
        const fs::path dir = SwayWayland::shared_->dir;
        delete SwayWayland::shared_;
        SwayWayland::shared_ = nullptr;
        // Logs are kept for a failed run only.
        std::error_code ec;
        if (::testing::UnitTest::GetInstance()->Passed()) fs::remove_all(dir, ec);
    }
};
const auto* const kStopShared = ::testing::AddGlobalTestEnvironment(new StopSharedSession);

// Tiled, sway draws a title bar and borders around gedit, which draws no
// shadow; floating, gedit draws a shadow around itself (26 px at the sides,
// 23 above, 29 below), outside the rectangle sway reports but inside
// gedit's window coordinates. The key after the bubble differs too: Left
// moves the caret, which gedit reports over AT-SPI; End at the end of the
// text changes nothing gedit reports, so only the compositor's idle timer
// sees it.
struct Layout {
    const char* name;
    bool floating;
    const char* nextKey;
};

class SwayGedit : public SwayWayland, public ::testing::WithParamInterface<Layout> {};

TEST_P(SwayGedit, BubbleBesideTheSentenceFadesOnTheNextKeyAndApplyPastes) {
    const std::string mode = GetParam().floating ? "enable" : "disable";
    ASSERT_TRUE(sway().swaymsg("floating " + mode)) << "swaymsg floating " << mode;
    ASSERT_TRUE(waitFor(
        [&] {
            auto tree = sway().swaymsg("-t get_tree");
            const bool floating =
                tree && tree->find("\"type\": \"floating_con\"") != std::string::npos;
            return floating == GetParam().floating;
        },
        5s));
    std::this_thread::sleep_for(500ms);  // gedit redraws at its new size
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const auto window = geditWindow(sway());
    ASSERT_TRUE(window);
    const auto before = grab();
    ASSERT_TRUE(before) << "grim took no screenshot";

    ASSERT_TRUE(typeText(kSentence));
    ASSERT_TRUE(waitFor([&] { return text() == kSentence; }, 10s)) << "gedit holds: " << text();
    ASSERT_TRUE(agent_.waitForBubble(kCorrected)) << "no bubble for the typed sentence";
    const auto bubbleWindow = findWindow("^mivra-grammar bubble$");
    ASSERT_TRUE(bubbleWindow);
    const auto bubble = geometry(*bubbleWindow);
    ASSERT_TRUE(bubble);
    const auto after = grab();
    ASSERT_TRUE(after);

    expectBesideInk(*window, *before, *after, *bubble);

    // The next key: no X client sees it.
    ASSERT_TRUE(keyboard().tap(GetParam().nextKey));
    EXPECT_TRUE(waitFor([&] { return !findWindow("^mivra-grammar bubble$"); }, 5s))
        << "the bubble stays after a key";

    // A second sentence, corrected by Apply: the agent selects the changed
    // words and pastes over them with its virtual keyboard, through the
    // Wayland clipboard, which holds the user's copy until then.
    const std::string users = "the user's own copy";
    Process copier;
    ASSERT_TRUE(copier.start({"wl-copy", "--foreground", users}));
    ASSERT_TRUE(waitFor([&] { return capture("wl-paste -n") == users; }, 5s));
    ASSERT_TRUE(keyboard().tap("End"));
    ASSERT_TRUE(typeText(kSecond));
    const auto second = agent_.waitForBubble(kSecondCorrected);
    ASSERT_TRUE(second) << "no bubble for the second sentence";
    const auto [ax, ay] = applyRow0(*second);
    clickAt(ax, ay);
    EXPECT_TRUE(waitFor([&] { return text() == kSentence + " " + kSecondCorrected; }, 15s))
        << "gedit holds: " << text();
    EXPECT_TRUE(waitFor([&] { return agent_.log().find("已应用") != std::string::npos; }, 10s));
    EXPECT_EQ(agent_.log().find("粘贴未生效"), std::string::npos)
        << "the paste did not reach gedit; the agent wrote over AT-SPI instead";
    // The user's clipboard back once gedit has read the paste.
    EXPECT_TRUE(waitFor([&] { return capture("wl-paste -n") == users; }, 10s))
        << "the Wayland clipboard holds " << capture("wl-paste -n").value_or("nothing");
    copier.stop();
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwayGedit,
                         ::testing::Values(Layout{"tiled", false, "Left"},
                                           Layout{"floating", true, "End"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second output right of the first, at scale 1 and 2, gedit moved onto
// it: the bubble goes beside the sentence there, not onto the first output.
// grim draws the whole layout at scale 1, in the layout's coordinates, which
// XWayland's root window shares.
class SwaySecondOutput : public SwayWayland, public ::testing::WithParamInterface<double> {};

TEST_P(SwaySecondOutput, BubbleBesideTheSentenceOnTheOutputThatShowsIt) {
    const double scale = GetParam();
    auto outputs = [&] { return sway().swaymsg("-t get_outputs").value_or(""); };
    if (outputs().find("HEADLESS-2") == std::string::npos)
        ASSERT_TRUE(sway().swaymsg("create_output")) << "swaymsg create_output";
    ASSERT_TRUE(waitFor([&] { return outputs().find("HEADLESS-2") != std::string::npos; }, 5s));
    std::ostringstream cmd;
    cmd << "output HEADLESS-2 enable resolution 1600x1000 position 1280 0 scale " << scale;
    ASSERT_TRUE(sway().swaymsg("'" + cmd.str() + "'")) << cmd.str();
    ASSERT_TRUE(sway().swaymsg("floating disable"));
    ASSERT_TRUE(sway().swaymsg("move container to output HEADLESS-2"));
    ASSERT_TRUE(sway().swaymsg("focus output HEADLESS-2"));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto w = geditWindow(sway());
            return w && w->x0 >= 1280;
        },
        5s))
        << "gedit did not move to the second output";
    std::this_thread::sleep_for(500ms);  // gedit redraws at its new size
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const auto window = geditWindow(sway());
    ASSERT_TRUE(window);
    const auto before = grab(1);
    ASSERT_TRUE(before) << "grim took no screenshot";

    ASSERT_TRUE(typeText(kSentence));
    ASSERT_TRUE(waitFor([&] { return text() == kSentence; }, 10s)) << "gedit holds: " << text();
    ASSERT_TRUE(agent_.waitForBubble(kCorrected)) << "no bubble for the typed sentence";
    const auto bubble = geometry(*findWindow("^mivra-grammar bubble$"));
    ASSERT_TRUE(bubble);
    const auto after = grab(1);
    ASSERT_TRUE(after);
    EXPECT_GE(bubble->x, 1280) << "the bubble is not on the second output";
    expectBesideInk(*window, *before, *after, *bubble);
    if (HasFailure()) run({"grim", "-s", "1", "artifacts/sway-second-output.png"});

    // gedit back on the first output, which the other tests expect alone.
    agent_.stop();
    EXPECT_TRUE(sway().swaymsg("move container to output HEADLESS-1"));
    EXPECT_TRUE(sway().swaymsg("focus output HEADLESS-1"));
    EXPECT_TRUE(sway().swaymsg("output HEADLESS-2 disable"));
    EXPECT_TRUE(waitFor(
        [&] {
            const auto w = geditWindow(sway());
            return w && w->x1 <= 1280;
        },
        5s));
}

INSTANTIATE_TEST_SUITE_P(Scales, SwaySecondOutput, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return info.param == 1.0 ? "x1" : "x2"; });

// An XWayland program reports global positions itself: the layer must
// leave them as they are. The fixture editor says where GTK drew the line.
TEST_F(SwayWayland, InAnXWaylandWindowTheBubbleSitsNextToTheTypedSentence) {
    FixtureEditor editor;
    setenv("GDK_BACKEND", "x11", 1);
    const bool started = editor.start(MIVRA_FIXTURE_EDITOR);
    unsetenv("GDK_BACKEND");
    ASSERT_TRUE(started) << "the fixture editor did not start under XWayland";
    ASSERT_TRUE(waitFor(
        [&] {
            auto tree = sway().swaymsg("-t get_tree");
            if (!tree) return false;
            for (const auto& v : platform::linux_desktop::ParseSwayTree(*tree))
                if (v.focused && v.xwayland) return true;
            return false;
        },
        10s))
        << "the editor's window is not the focused XWayland window";
    ASSERT_EQ(editor.command("focus view"), "ok");
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(typeText(kSentence));
    ASSERT_TRUE(agent_.waitForBubble(kCorrected)) << "no bubble for the typed sentence";

    const std::string answer = editor.command("caret-line view");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(rect (-?\d+) (-?\d+) (\d+) (\d+))")))
        << answer;
    const int lineX = std::stoi(m[1]), lineTop = std::stoi(m[2]);
    const int lineBottom = lineTop + std::stoi(m[4]);
    const auto shown = geometry(*findWindow("^mivra-grammar bubble$"));
    ASSERT_TRUE(shown);
    const int top = shown->y, bottom = shown->y + shown->height;
    ASSERT_TRUE(bottom <= lineTop || top >= lineBottom)
        << "the bubble (y " << top << ".." << bottom << ") covers the line (y " << lineTop << ".."
        << lineBottom << ")";
    const int gap = bottom <= lineTop ? lineTop - bottom : top - lineBottom;
    EXPECT_NEAR(gap, 8, 3) << "bubble y " << top << ".." << bottom << ", line y " << lineTop;
    EXPECT_NEAR(shown->x, lineX, 3);
    editor.stop();
    // gedit has the output, and the focus, to itself again.
    EXPECT_TRUE(waitFor([&] { return geditWindow(sway()).has_value(); }, 5s));
}

TEST_F(SwayWayland, ACopyInAWaylandProgramReachesTheClipboardTrigger) {
    std::string error;
    ASSERT_TRUE(agent_.start(dir_ / "agent", shared_->provider.url(),
                             {.typed = false, .selection = false, .clipboard = true}, error))
        << error << "\n"
        << agent_.log();
    // Away from the screen's centre, where XWayland's pointer starts.
    ASSERT_TRUE(sway().swaymsg("floating enable"));
    ASSERT_TRUE(sway().swaymsg("move position 0 0"));
    ASSERT_TRUE(waitFor([&] { return geditWindow(sway()) && geditWindow(sway())->x0 == 0; }, 5s));
    // wl-copy is a Wayland client: sway gives its copy to no X client.
    Process copier;
    ASSERT_TRUE(copier.start({"wl-copy", "--foreground", "They was happy with the results."}));
    const auto bubble = agent_.waitForBubble(kSecondCorrected);
    copier.stop();
    ASSERT_TRUE(bubble) << "no bubble for the Wayland copy";
    // sway tells no client where the pointer is: the bubble goes beside the
    // focused window's centre rather than the last place X saw a pointer.
    const auto window = geditWindow(sway());
    ASSERT_TRUE(window);
    const int cx = (window->x0 + window->x1) / 2, cy = (window->y0 + window->y1) / 2;
    EXPECT_NEAR(bubble->x, cx, 3) << "window centre " << cx << "," << cy;
    const int top = bubble->y, bottom = bubble->y + bubble->height;
    const int gap = bottom <= cy ? cy - bottom : top - cy;
    EXPECT_NEAR(gap, 8, 3) << "bubble y " << top << ".." << bottom << ", window centre y " << cy;

    // The bubble's Copy reaches Wayland programs, though no XWayland window
    // had the focus (sway's own bridge would not carry it).
    const auto [copyX, copyY] = applyRow0(*bubble);
    clickAt(copyX, copyY);
    EXPECT_TRUE(waitFor([&] { return capture("wl-paste -n") == kSecondCorrected; }, 5s))
        << "the Wayland clipboard holds " << capture("wl-paste -n").value_or("nothing") << "\n"
        << agent_.log();
}

// Another wlroots compositor, or sway's socket gone: nothing says where the
// Wayland window is, so the bubble goes to the screen's corner rather than
// to window coordinates taken for screen ones.
TEST_F(SwayWayland, WithoutSwaysSocketTheBubbleGoesToTheCorner) {
    const std::string socket = std::getenv("SWAYSOCK");
    setenv("SWAYSOCK", "", 1);
    startAgent();
    setenv("SWAYSOCK", socket.c_str(), 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(agent_.log().find("窗口位置=无（屏幕右下角）"), std::string::npos) << agent_.log();
    ASSERT_TRUE(typeText(kSentence));
    ASSERT_TRUE(agent_.waitForBubble(kCorrected)) << "no bubble for the typed sentence";
    const auto bubble = geometry(*findWindow("^mivra-grammar bubble$"));
    ASSERT_TRUE(bubble);
    // Beside the anchor 16 px in from the corner, wholly on the screen.
    EXPECT_GE(bubble->x, 1280 / 2);
    EXPECT_LE(bubble->x + bubble->width, 1280);
    EXPECT_NEAR(bubble->y + bubble->height, 800 - 16 - 8, 3);
}

TEST_F(SwayWayland, StartUpNamesEachMechanismAndTheBindsymCommandOpensSettings) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    const std::string log = agent_.log();
    // Hints that fit sway: the settings key is not offered where it does not
    // work, and the accessibility switch is not GNOME's settings panel.
    EXPECT_EQ(log.find("按 Ctrl+Shift+, 打开设置窗口"), std::string::npos) << log;
    EXPECT_EQ(log.find("可用 Ctrl+Shift+, 打开设置"), std::string::npos) << log;
    EXPECT_EQ(log.find("桌面设置"), std::string::npos) << log;
    EXPECT_NE(log.find("窗口位置=sway IPC get_tree"), std::string::npos) << log;
    EXPECT_NE(log.find("粘贴=虚拟键盘协议"), std::string::npos) << log;
    EXPECT_NE(log.find("输入活动=org_kde_kwin_idle + "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(platform::linux_desktop::kSwayBindsym)), std::string::npos)
        << log;
    // What that bindsym line runs, from inside the sway session: the running
    // agent opens its settings window. (Run here by the test rather than by
    // sway itself, which runs as another user when the tests run as root,
    // and the agent answers its own user only.)
    const auto settings = agent_.runAgain({"--settings"});
    EXPECT_EQ(settings.status, 0) << settings.out << settings.err;
    EXPECT_TRUE(waitFor([&] { return findWindow("^mivra-grammar 设置$").has_value(); }, 10s))
        << "--settings opened no settings window\n"
        << agent_.log();
}

}  // namespace
}  // namespace mivra::testing
