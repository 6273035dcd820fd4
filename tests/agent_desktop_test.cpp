// The real mivra-grammar binary on a private desktop (Xvfb, session bus,
// accessibility bus), reading the fixture editor through AT-SPI and asking
// a loopback demo provider. Each test gets its own desktop, home directory
// and configuration, so the user's files are never touched. Screenshots go
// to artifacts/ beside the test binary.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/agent_harness.hpp"
#include "desktop/process.hpp"
#include "desktop/session.hpp"

using namespace mivra::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// kSentence and kCorrected are a pair: tests type the first and wait for a bubble with the second.
// Change them together, or the waits run out with nothing to match.
const std::string kSentence = "She go to school every days.";
const std::string kCorrected = "She goes to school every day.";

// Talks to the editor one line at a time: each command is one line on its standard input and each
// answer one line on its standard output, so a command must never contain a real line break.
class FixtureEditor {
  public:
    // Succeeds only when the editor's first line is "ready" within 20 s, so no command is sent
    // before the editor listens. The same object may be started again after stop(), as the bus
    // restart test does.
    bool start() {
        SpawnOptions o;
        o.pipeStdin = o.pipeStdout = true;
        // NO_AT_BRIDGE=0 keeps GTK's accessibility bridge on even if the caller's environment
        // switched it off; without the bridge the agent could not read the editor through AT-SPI.
        o.extraEnv = {"NO_AT_BRIDGE=0", "ASAN_OPTIONS=detect_leaks=0"};
        if (!proc_.start({MIVRA_FIXTURE_EDITOR}, o)) return false;
        std::string line;
        return proc_.readLine(line, 20s) && line == "ready";
    }
    std::string command(const std::string& line) {
        std::string reply;
        // A failed write or a missing answer becomes an ordinary reply, so the usual comparison
        // with "ok" also catches an editor that died.
        if (!proc_.writeLine(line) || !proc_.readLine(reply, 10s)) return "error no answer";
        return reply;
    }
    std::string text(const std::string& widget) {
        std::string r = command("get " + widget);
        // "text Hello" gives "Hello": 5 is the length of the "text " prefix. Any other reply comes
        // back in angle brackets, such as "<error no answer>", so it cannot equal an expected
        // sentence and still shows in the failure message.
        return r.rfind("text ", 0) == 0 ? r.substr(5) : "<" + r + ">";
    }
    void stop() {
        // A running editor is asked to quit first; proc_.stop() then follows in either case, also
        // when the editor has ended by itself.
        if (proc_.running()) command("quit");
        proc_.stop();
    }

  private:
    Process proc_;
};

// SetUp brings up the desktop, the provider and the editor but not the agent. Each test starts
// that itself with startAgent, because the options differ and some tests need a tray host in place
// first.
class AgentDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes Google Test skip the test body, but TearDown still runs, so
        // stopping must cope with members that were never started.
        ASSERT_TRUE(twoMonitors_ ? session_.startTwoMonitors() : session_.start())
            << session_.error();
        // The process id and the test name keep test processes running side by side apart. An old
        // directory of the same name is cleared first, so no configuration or request log is left
        // over from it.
        home_ = fs::temp_directory_path() /
                ("mivra-e2e-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        std::string error;
        // The tests read requests.jsonl back to check which requests reached the provider, or that
        // none did.
        ASSERT_TRUE(provider_.start(home_ / "requests.jsonl", error)) << error;
        ASSERT_TRUE(editor_.start()) << "fixture editor did not start";
        ASSERT_EQ(editor_.command("focus entry"), "ok");
    }

    void TearDown() override {
        // The screenshot and the log are taken before anything is stopped; once the session is
        // gone there is no desktop left to capture.
        if (HasFailure()) {
            screenshot(std::string("failed-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
            std::cerr << "---- agent log ----\n" << log() << "\n----\n";
        }
        // The agent stops before the editor it reads and the provider it asks, and the desktop
        // they all need stops last. The directory is removed only after the processes using it
        // have been stopped.
        agent_.stop();
        editor_.stop();
        provider_.stop();
        session_.stop();
        fs::remove_all(home_);
    }

    fs::path configPath() const { return agent_.configPath(); }
    std::string log() const { return agent_.log(); }

    // A fatal assertion in here only returns from this function. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test ends too instead of typing at an agent that did not
    // start.
    void startAgent(const AgentOptions& o) {
        std::string error;
        ASSERT_TRUE(agent_.start(home_, provider_.url(), o, error)) << error;
        // The focus request in SetUp came before the agent ran, so it is made again now that there
        // is an agent to see it; the pause gives it time to take effect.
        ASSERT_EQ(editor_.command("focus entry"), "ok");
        std::this_thread::sleep_for(300ms);
    }

    std::optional<BubbleLayout> waitForBubble(const std::string& upper) {
        return agent_.waitForBubble(upper);
    }

    // Where GTK drew the line of the view's caret, root coordinates.
    std::optional<WindowBox> caretLine() {
        const std::string answer = editor_.command("caret-line view");
        std::smatch m;
        // "rect 100 260 1 18" becomes x 100, y 260, width 1, height 18. The position may be
        // negative, the size may not, and an answer of another form gives no box. The matches
        // point into `answer`, so the reply must stay in a named string while they are read.
        if (!std::regex_match(answer, m, std::regex(R"(rect (-?\d+) (-?\d+) (\d+) (\d+))")))
            return std::nullopt;
        return WindowBox{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    }

    // The bubble 8 points above the line, or below it without room, never
    // over it, left edges together.
    void expectBesideLine(const WindowBox& line) {
        // Call this only after a bubble was seen, since the search result is used without a check.
        // The position comes from the window itself, not from what the agent logged.
        const auto shown = geometry(*findWindow("^mivra-grammar bubble$"));
        ASSERT_TRUE(shown);
        const int lineTop = line.y, lineBottom = line.y + line.height;
        const int top = shown->y, bottom = shown->y + shown->height;
        // For a line from 300 to 318, a bubble ending at 292 or starting at 326 passes. One from
        // 290 to 350 fails, because it neither ends by 300 nor starts at 318 or later.
        EXPECT_TRUE(bottom <= lineTop || top >= lineBottom)
            << "the bubble (y " << top << ".." << bottom << ") covers the sentence's line (y "
            << lineTop << ".." << lineBottom << ")";
        // The gap is measured on the side the bubble is on: 300 - 292 = 8 above the line, 326 -
        // 318 = 8 below it. An overlap gives a negative gap, so it fails the next check as well.
        // The tolerance accepts 5 to 11.
        const int gap = bottom <= lineTop ? lineTop - bottom : top - lineBottom;
        EXPECT_NEAR(gap, 8, 3) << "bubble y " << top << ".." << bottom << ", line y " << lineTop;
        EXPECT_NEAR(shown->x, line.x, 3);
        std::cout << "bubble at (" << shown->x << ", " << top << ")-(" << shown->x + shown->width
                  << ", " << bottom << "), line at (" << line.x << ", " << lineTop << "): gap "
                  << gap << " px\n";
    }

    // SetUp reads this, so a derived fixture must set it in its constructor, which Google Test
    // runs before SetUp.
    bool twoMonitors_ = false;
    // Members are destroyed in reverse order, so the editor, the agent and the provider go before
    // the desktop session. Keep the session declared ahead of them.
    DesktopSession session_;
    DemoProvider provider_;
    AgentRun agent_;
    FixtureEditor editor_;
    fs::path home_;
};

TEST_F(AgentDesktop, TypedSentenceShowsTheBubbleBesideTheEntryAndApplyWritesItBack) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    // 28 characters at 40 ms each take a little over a second, so the agent sees the text grow as
    // it does under a typing user rather than appear at once.
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    const auto bubble = waitForBubble(kCorrected);
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    screenshot("typed-bubble.png");

    // The bubble sits just above the editor's window, left edges together
    // with the entry (which starts a few pixels inside the window).
    const auto editorWin = findWindow("^Fixture Editor$");
    ASSERT_TRUE(editorWin);
    const auto ed = geometry(*editorWin);
    const auto shown = geometry(*findWindow("^mivra-grammar bubble$"));
    ASSERT_TRUE(ed && shown);
    // The reported layout must match the real window, because applyRow0 and analyzeTab work out
    // their click points from the layout.
    EXPECT_EQ(shown->x, bubble->x);
    EXPECT_EQ(shown->y, bubble->y);
    EXPECT_EQ(shown->width, bubble->width);
    EXPECT_GE(shown->width, 240);
    EXPECT_LE(shown->width, 360);
    EXPECT_NEAR(shown->x, ed->x, 40);
    const int bottom = shown->y + shown->height;
    // With the editor at y 300, the bubble may end as low as 340 or start at 300 or below. One
    // from 280 to 350 fails both: it straddles the editor's top edge by more than the 40 pixels
    // allowed.
    EXPECT_TRUE(bottom <= ed->y + 40 || shown->y >= ed->y)
        << "bubble at y " << shown->y << ".." << bottom << ", editor at " << ed->y;
    // The log must also hold the Chinese translation of the corrected sentence, not the correction
    // alone.
    EXPECT_NE(log().find("她每天去上学。"), std::string::npos);

    const auto [ax, ay] = applyRow0(*bubble);
    clickAt(ax, ay);
    // The text is read back from the editor's own process, so this passes only once the correction
    // has really arrived there. The write happens after the click returns, hence the polling.
    EXPECT_TRUE(waitFor([&] { return editor_.text("entry") == kCorrected; }, 10s))
        << "entry holds: " << editor_.text("entry");
    EXPECT_TRUE(waitFor([&] { return !findWindow("^mivra-grammar bubble$"); }, 5s))
        << "the bubble stays after Apply";
}

TEST_F(AgentDesktop, InAMultiLineViewTheBubbleSitsNextToTheTypedSentence) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    // Earlier lines that are no sentences of their own, so only the typed one
    // is sent; the sentence then starts a line in the middle of the view.
    std::string notes;
    // The source holds a backslash and an n, not a line break: a real one would end the command
    // after the first note. The editor has to turn the pair into a line break for the notes to be
    // separate lines.
    for (int i = 1; i <= 10; ++i) notes += "note " + std::to_string(i) + " for the meeting\\n";
    ASSERT_EQ(editor_.command("set view " + notes), "ok");
    ASSERT_EQ(editor_.command("focus view"), "ok");
    // The caret must go behind the last note's line break, so that the typed sentence begins the
    // eleventh line instead of mixing with the notes.
    ASSERT_EQ(run({"xdotool", "key", "ctrl+End"}), 0);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    const auto bubble = waitForBubble(kCorrected);
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    screenshot("view-bubble.png");

    // The caret still stands at the end of what was typed, so its line is the sentence's line.
    const auto line = caretLine();
    ASSERT_TRUE(line);
    // This checks the test's own setup. With a line close to the top of the view, a bubble placed
    // beside the whole window could pass for one placed beside the line.
    ASSERT_GT(line->y, 250) << "the sentence should start well inside the view";
    expectBesideLine(*line);
}

// Two monitors side by side, the editor on the right one: the bubble beside
// the sentence there, not pushed onto the primary.
class AgentTwoMonitors : public AgentDesktop {
  protected:
    AgentTwoMonitors() { twoMonitors_ = true; }
};

TEST_F(AgentTwoMonitors, TheBubbleGoesBesideTheSentenceOnTheMonitorThatShowsIt) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    const auto window = findWindow("^Fixture Editor$");
    ASSERT_TRUE(window);
    ASSERT_EQ(run({"xdotool", "windowmove", *window, "1500", "300"}), 0);
    // xdotool can return before the window has moved, so the position is polled. The right monitor
    // begins at x 1280; typing before the editor is there would test the wrong monitor.
    ASSERT_TRUE(waitFor([&] { return geometry(*window) && geometry(*window)->x >= 1280; }, 5s));
    ASSERT_EQ(editor_.command("focus view"), "ok");
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    ASSERT_TRUE(waitForBubble(kCorrected)) << "no bubble for the typed sentence";
    screenshot("two-monitors-bubble.png");
    const auto line = caretLine();
    ASSERT_TRUE(line);
    // Makes sure that the line itself is on the right monitor, otherwise the placement check below
    // would say nothing about it.
    ASSERT_GE(line->x, 1280);
    expectBesideLine(*line);
}

TEST_F(AgentDesktop, AnalyzeTabShowsTheAnalysis) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    const auto bubble = waitForBubble(kCorrected);
    ASSERT_TRUE(bubble);
    screenshot("correct-bubble.png");
    const auto [tx, ty] = analyzeTab(*bubble);
    clickAt(tx, ty);
    // The log line is the sign that the answer has arrived and the bubble shows it. The pause
    // afterwards only gives the window time to be drawn for the screenshot.
    ASSERT_TRUE(waitFor(
        [&] { return log().find("[bubble] Show en=\"【演示服务") != std::string::npos; }, 20s))
        << "no analysis shown";
    std::this_thread::sleep_for(400ms);
    screenshot("analyze-bubble.png");
    // No row button beside the analysis: its text runs on to the margin.
    const auto analysis = lastBubbleLayout(log());
    ASSERT_TRUE(analysis);
    // The text starts 12 pixels from the left edge. In a bubble 360 wide, a text 336 wide leaves
    // 360 - (12 + 336) = 12 on the right, the same margin; space kept for a button would make the
    // rest larger.
    EXPECT_NEAR(analysis->width - (12 + analysis->upperWidth), 12, 1);
    // The provider's own record shows that opening the tab led to a request of the analyze kind.
    EXPECT_NE(readFile(home_ / "requests.jsonl").find("\"kind\": \"analyze\""), std::string::npos);
}

TEST_F(AgentDesktop, HeldSelectionShowsItsBubble) {
    // With the typed trigger off, the bubble cannot come from the text change that the set command
    // below makes.
    ASSERT_NO_FATAL_FAILURE(startAgent({.typed = false, .selection = true}));
    ASSERT_EQ(editor_.command("set entry He don't like coffee. And more text"), "ok");
    // Characters 0 to 21 are exactly "He don't like coffee."; the words after it stay unselected,
    // so the expected correction covers the first sentence only.
    ASSERT_EQ(editor_.command("select entry 0 21"), "ok");
    ASSERT_TRUE(waitForBubble("He doesn't like coffee.")) << "no bubble for the selection";
    screenshot("selection-bubble.png");
}

TEST_F(AgentDesktop, CopiedTextShowsItsBubbleWhenTheClipboardTriggerIsOn) {
    // The other two triggers are off, so a bubble here must come from the clipboard.
    ASSERT_NO_FATAL_FAILURE(startAgent({.typed = false, .selection = false, .clipboard = true}));
    ASSERT_EQ(editor_.command("copy They was happy with the results."), "ok");
    ASSERT_TRUE(waitForBubble("They were happy with the results."))
        << "no bubble for the copied text";
    screenshot("clipboard-bubble.png");
}

TEST_F(AgentDesktop, AfterTheAccessibilityBusRestartsTheAgentReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    const std::string lost = "辅助功能总线已断开";
    session_.stopAccessibilityBus();
    // The new bus is started only after the agent has logged the loss, so the reconnection checked
    // below follows a loss it really noticed.
    ASSERT_TRUE(waitFor([&] { return log().find(lost) != std::string::npos; }, 15s))
        << "the lost bus was not noticed";
    ASSERT_TRUE(session_.startAccessibilityBus()) << session_.error();
    ASSERT_TRUE(
        waitFor([&] { return log().find("已重新连接辅助功能总线") != std::string::npos; }, 30s))
        << "the agent did not come back";
    // Nothing the image before it opened for its own use survives the
    // start in place.
    const fs::path fds = "/proc/" + std::to_string(agent_.process().pid()) + "/fd";
    for (const auto& e : fs::directory_iterator(fds)) {
        // A descriptor may close between the listing and this read. The error code form then gives
        // an empty target, which passes, instead of throwing.
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        EXPECT_EQ(target.find("cmdline"), std::string::npos) << e.path() << " -> " << target;
    }
    // Applications attach to the accessibility bus when they start, as the
    // agent does; the editor is started again on the new one.
    editor_.stop();
    ASSERT_TRUE(editor_.start());
    ASSERT_EQ(editor_.command("focus entry"), "ok");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    EXPECT_TRUE(waitForBubble(kCorrected)) << "no bubble after the bus came back";
    const std::string text = log();
    // The first and the last occurrence are at the same position only if the message stands in the
    // log once.
    EXPECT_EQ(text.find(lost), text.rfind(lost)) << "the loss was logged more than once";
    // The image started in place holds the agent's name again; the one
    // before it must not count as another agent.
    EXPECT_EQ(text.find("已在运行"), std::string::npos);
    // Status 0 means that a second process could still reach the agent over the session bus after
    // its start in place.
    const auto asked = agent_.runAgain({"--settings"});
    EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
}

TEST_F(AgentDesktop, HotKeyOpensSettingsAndSaveWritesTheFile) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+comma"}), 0);
    std::optional<std::string> win;
    ASSERT_TRUE(
        waitFor([&] { return (win = findWindow("^mivra-grammar 设置$")).has_value(); }, 10s))
        << "the hot key opened no settings window";
    std::this_thread::sleep_for(400ms);
    const auto w = geometry(*win);
    ASSERT_TRUE(w);
    // The size is checked first because the click helper below counts from a height of 260; with
    // another height the clicks would miss their widgets.
    EXPECT_EQ(w->width, 460);
    EXPECT_EQ(w->height, 260);
    screenshot("settings-llm.png");

    // Content frames are bottom-left; the window has no decorations here.
    auto at = [&](double x, double y, double width, double height) {
        // Turns a frame measured from the bottom left into a click on its middle, measured from
        // the top left. The base URL frame (120, 128, 320, 22) gives x 120 + 160 = 280 and y 260 -
        // 128 - 11 = 121 inside the window. The window position was read once, so the window must
        // not move during the test.
        clickAt(w->x + int(x + width / 2), w->y + int(260 - y - height / 2));
    };
    // A base URL that is no http(s) address is refused, marked, not saved.
    const std::string config = readFile(configPath());
    at(120, 128, 320, 22);  // Base URL
    run({"xdotool", "key", "ctrl+a"});
    run({"xdotool", "type", "ftp://example.com/v1"});
    at(230, 8, 100, 28);  // "Save"
    std::this_thread::sleep_for(600ms);
    screenshot("settings-llm-refused.png");
    EXPECT_TRUE(findWindow("^mivra-grammar 设置$").has_value()) << "Save closed the window";
    EXPECT_EQ(readFile(configPath()), config);
    EXPECT_TRUE(waitFor([&] { return log().find("已保存") == std::string::npos; }, 100ms));

    // The built-in service's row: the account pane, no empty row above it.
    at(120, 188, 320, 26);  // Provider
    std::this_thread::sleep_for(500ms);
    // Home goes to the first row of the open list, the built-in service's, and Return takes it.
    run({"xdotool", "key", "Home"});
    run({"xdotool", "key", "Return"});
    std::this_thread::sleep_for(600ms);
    screenshot("settings-llm-velqo.png");

    at(20, 222, 110, 26);  // "基础配置"
    std::this_thread::sleep_for(400ms);
    screenshot("settings-basic.png");
    // This is the same height as the provider box above; it reaches the bubble time only because
    // the basic pane is now showing.
    at(120, 188, 90, 22);  // "气泡停留(秒)"
    run({"xdotool", "key", "ctrl+a"});
    run({"xdotool", "type", "2.5"});
    at(230, 8, 100, 28);  // "Save"
    // The form takes seconds and the file keeps milliseconds, so 2.5 must be saved as 2500. The
    // file is polled because the click returns before the save is done.
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(configPath()).find("\"bubble_show_ms\": 2500") != std::string::npos;
        },
        10s))
        << readFile(configPath());
    EXPECT_TRUE(waitFor([&] { return !findWindow("^mivra-grammar 设置$"); }, 5s));
}

// Desktops without a global hot key bind `mivra-grammar --settings` to a
// key: it reaches the running agent over the session bus. A second plain
// start leaves that agent alone, and once it is gone nobody answers.
TEST_F(AgentDesktop, SettingsOptionOpensTheRunningAgentsWindowAndASecondStartEnds) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    const std::string config = readFile(configPath());
    auto again = agent_.runAgain({});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("mivra-grammar 已在运行，本次不再启动。"), std::string::npos)
        << again.out << again.err;
    EXPECT_NE(again.out.find("mivra-grammar --settings"), std::string::npos);
    // A second start must neither rewrite the configuration nor, as the next line checks, open the
    // settings window.
    EXPECT_EQ(readFile(configPath()), config);
    EXPECT_FALSE(findWindow("^mivra-grammar 设置$"));
    ASSERT_TRUE(agent_.process().running()) << "the second start ended the first";

    again = agent_.runAgain({"--settings"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("已让正在运行的 mivra-grammar 打开设置窗口。"), std::string::npos)
        << again.out << again.err;
    EXPECT_TRUE(waitFor([&] { return findWindow("^mivra-grammar 设置$").has_value(); }, 10s))
        << "--settings opened no settings window";
    screenshot("settings-from-option.png");

    // TearDown stops the agent once more, so a second stop must do no harm. The spelling with a
    // single dash is tried here as well.
    agent_.stop();
    again = agent_.runAgain({"-settings"});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("mivra-grammar 未在运行"), std::string::npos)
        << again.out << again.err;
}

// A connection of its own to this test's session bus: GLib's shared one
// stays tied to the bus of an earlier test in the same process.
GDBusConnection* sessionBus() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return nullptr;
    // The first flag runs the client's side of the authentication, the second makes GLib register
    // with the bus and get a unique name. Without the second no name could be owned or called.
    return g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

void closeBus(GDBusConnection* bus) {
    // Accepts null, so a failed sessionBus result can be passed straight on. Closing comes before
    // the release because dropping a reference alone need not end the connection at once.
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// No tray runs under Xvfb, so the test is the tray host: it owns the
// StatusNotifierWatcher name before the agent starts (the agent then shows
// an indicator), takes the item's registration, and chooses "Exit" through
// the item's exported menu the way a panel does.
class TrayHost {
  public:
    // Returns once the name is owned or refused, or after 10 s. A test must therefore check
    // owned() before it starts the agent.
    TrayHost() : thread_([this] { run(); }) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return owned_ || failed_; });
    }
    ~TrayHost() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mu_);
        return owned_;
    }
    // The registered item's bus name and object path, once it registered.
    std::optional<std::pair<std::string, std::string>> item(std::chrono::milliseconds limit) {
        // Waits for the registration up to the limit and copies name and path under the lock, as a
        // later registration may replace them.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return !itemName_.empty(); });
        if (itemName_.empty()) return std::nullopt;
        return std::pair{itemName_, itemPath_};
    }

  private:
    // GLib checks incoming calls against this description before they reach onCall, so the
    // argument there is known to be one string. The signals are only declared; this host sends
    // none.
    static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

    void run() {
        GMainContext* ctx = g_main_context_new();
        // GLib delivers the callbacks to the context that is the thread's default at the time of
        // registering. The push must therefore come before the object and the name are set up, or
        // the loop below would never run them.
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        GDBusConnection* bus = sessionBus();
        // The missing third entry is the property setter; all three properties are read-only.
        static const GDBusInterfaceVTable vtable = {
            &TrayHost::onCall, &TrayHost::onGet, nullptr, {}};
        guint reg = 0, own = 0;
        if (bus && info) {
            // The object is registered before the name is requested, so a client that sees the
            // name appear finds the object already there.
            reg = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                                    info->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
            own = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                               G_BUS_NAME_OWNER_FLAGS_NONE, &TrayHost::onOwned,
                                               &TrayHost::onLost, this, nullptr);
        }
        // Id 0 means that there was no bus, no parsed description or no registration. The flag
        // wakes the waiting constructor at once, and the loop is not entered.
        if (!reg) {
            std::lock_guard lock(mu_);
            failed_ = true;
            cv_.notify_all();
        } else {
            g_main_loop_run(loop_);
        }
        // Takes things down in reverse: the name, the object, then the connection both depend on.
        // An id of 0 means the step was never done.
        if (own) g_bus_unown_name(own);
        if (reg) g_dbus_connection_unregister_object(bus, reg);
        closeBus(bus);
        if (info) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    static void onOwned(GDBusConnection*, const gchar*, gpointer self) {
        auto* host = static_cast<TrayHost*>(self);
        std::lock_guard lock(host->mu_);
        host->owned_ = true;
        host->cv_.notify_all();
    }
    // GLib calls this also when the name could not be had in the first place, for example because
    // another tray host owns it, so the constructor need not wait its full time.
    static void onLost(GDBusConnection*, const gchar*, gpointer self) {
        auto* host = static_cast<TrayHost*>(self);
        std::lock_guard lock(host->mu_);
        host->failed_ = true;
        host->cv_.notify_all();
    }
    static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer self) {
        auto* host = static_cast<TrayHost*>(self);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // The & form lends the string from `params` without a copy; it is stored in
            // std::string members before the call is answered.
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(host->mu_);
            // Items register either a bus name or an object path.
            if (service && service[0] == '/') {
                // A path alone does not say whose it is, so the caller's unique bus name goes with
                // it: "/a/b" from ":1.42" is stored as name ":1.42", path "/a/b".
                host->itemName_ = sender;
                host->itemPath_ = service;
            } else {
                // A bus name alone carries no path, so the path is the one such items use by
                // convention.
                host->itemName_ = service ? service : sender;
                host->itemPath_ = "/StatusNotifierItem";
            }
            host->cv_.notify_all();
        }
        // Both methods get an empty reply, including the host registration, which is otherwise
        // ignored. Without one the caller would wait until its call timed out.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer) {
        const std::string p = property;
        // True tells applications that something displays their items. The list of registered
        // items, the property left for the last line, is answered as empty even after a
        // registration; tests use item() instead.
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    // Guards the two flags and the item's name and path, which the D-Bus thread writes and the
    // test thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false;
    std::string itemName_, itemPath_;
    GMainLoop* loop_ = nullptr;
    // Must stay the last member: it starts running in the constructor's initializer, and run()
    // uses the mutex, the condition variable and the flags, which have to exist by then.
    std::thread thread_;
};

GVariant* callSync(GDBusConnection* bus, const std::string& name, const std::string& path,
                   const char* iface, const char* method, GVariant* params) {
    // Gives null on any error or after 5 s; the error is dropped. A reply is a tuple the caller
    // must unref. No reply type is asked for, so the caller's format string has to fit the method.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The id of the menu entry labelled `label` in a dbusmenu layout (ia{sv}av).
int findMenuItem(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ forms hand out new references to the properties and the children, which is why both
    // are released at the end, whatever was found.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* text = nullptr;
    int found = -1;
    // The label must match as a whole. `text` is only lent by `props`, so it is compared before
    // that is released.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    // Goes down into the children until a match sets `found`, so the first one in depth-first
    // order wins. Each child is wrapped in a variant and is unwrapped before the recursion. No
    // match leaves -1.
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = findMenuItem(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

TEST_F(AgentDesktop, TrayMenuExitEndsTheProcessWithStatusZero) {
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "could not act as the tray host";
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    const auto item = host.item(10s);
    ASSERT_TRUE(item) << "the agent registered no tray item";
    GDBusConnection* bus = sessionBus();
    ASSERT_NE(bus, nullptr);
    GVariant* menuProp =
        callSync(bus, item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_NE(menuProp, nullptr) << "the tray item has no menu";
    GVariant* boxed = nullptr;
    // The reply is a tuple around a variant, so it is unwrapped here. g_variant_get_string reads
    // an object path as well as a string, and the path is copied before the variant is released.
    g_variant_get(menuProp, "(v)", &boxed);
    const std::string menuPath = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menuProp);

    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty name list asks
    // for all properties.
    GVariant* layout = callSync(bus, item->first, menuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    // The reply holds the layout's revision first and the layout second, hence child 1.
    GVariant* root = g_variant_get_child_value(layout, 1);
    const int exitId = findMenuItem(root, "Exit");
    EXPECT_GE(findMenuItem(root, "Settings"), 0);
    EXPECT_GE(findMenuItem(root, "User Guide"), 0);
    g_variant_unref(root);
    g_variant_unref(layout);
    ASSERT_GE(exitId, 0) << "no Exit item in the tray menu";

    // Sends what a panel sends for a click: entry id, event name, a value and a time. The agent
    // may be gone before it answers, so a null reply is no failure; the exit status below decides.
    GVariant* done =
        callSync(bus, item->first, menuPath, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", exitId, "clicked", g_variant_new_int32(0), guint32(0)));
    if (done) g_variant_unref(done);
    closeBus(bus);
    EXPECT_EQ(agent_.process().wait(15s), 0) << "the agent did not exit cleanly";
}

// An entry of the exported menu: its id, label and whether it shows.
struct MenuEntry {
    int id = -1;
    std::string label;
    // A dbusmenu server may leave out properties that have their default value, so an entry
    // without "visible" counts as shown.
    bool visible = true;
};

// Every entry of a dbusmenu layout (ia{sv}av), depth first.
void menuEntries(GVariant* layout, std::vector<MenuEntry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    MenuEntry e;
    e.id = id;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    // A lookup with "b" writes a gboolean, which is an int; it needs a variable of that type
    // before the value goes into the bool.
    gboolean visible = TRUE;
    if (g_variant_lookup(props, "visible", "b", &visible)) e.visible = visible;
    out.push_back(e);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        menuEntries(child, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// The agent's tray item as a panel sees it: its menu and its icon name.
class TrayItem {
  public:
    TrayItem(GDBusConnection* bus, std::pair<std::string, std::string> item)
        : bus_(bus), name_(std::move(item.first)), path_(std::move(item.second)) {
        // A failed read leaves the path empty, which hasMenu() reports. Check that before using
        // the entries.
        if (GVariant* v = property("Menu")) {
            menuPath_ = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
        }
    }
    bool hasMenu() const { return !menuPath_.empty(); }

    std::string iconName() {
        GVariant* v = property("IconName");
        std::string out = v ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return out;
    }
    std::vector<MenuEntry> entries() {
        std::vector<MenuEntry> out;
        GVariant* layout =
            callSync(bus_, name_, menuPath_, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        // A failed call looks like an empty menu, so callers that need an entry wait for it by
        // name.
        if (!layout) return out;
        GVariant* root = g_variant_get_child_value(layout, 1);
        menuEntries(root, out);
        g_variant_unref(root);
        g_variant_unref(layout);
        return out;
    }
    // The shown entry whose label starts with `prefix`, once there is one.
    std::optional<MenuEntry> waitForEntry(const std::string& prefix,
                                          std::chrono::milliseconds limit = 5s) {
        std::optional<MenuEntry> found;
        waitFor(
            [&] {
                // Reads the whole layout again on each round. Hidden entries remain in the layout
                // and are passed over; if several shown ones match, the last is kept, as the loop
                // does not stop at the first.
                for (const auto& e : entries())
                    if (e.visible && e.label.rfind(prefix, 0) == 0) found = e;
                return found.has_value();
            },
            limit);
        return found;
    }
    // Returns when the call is answered or fails, without saying which. Callers wait for the
    // effect in the log, the menu or the configuration file.
    void click(int id) {
        GVariant* done =
            callSync(bus_, name_, menuPath_, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32(0)));
        if (done) g_variant_unref(done);
    }

  private:
    GVariant* property(const char* prop) {
        GVariant* reply = callSync(bus_, name_, path_, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop));
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        // The unwrapped value is a reference of its own, so it outlives the reply released next;
        // the caller must unref it.
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }

    GDBusConnection* bus_;
    std::string name_, path_, menuPath_;
};

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Each search starts one byte after the last hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(AgentDesktop, TrayMenuPausesAndLeavesTheFocusedApplicationAlone) {
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "could not act as the tray host";
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    const auto registered = host.item(10s);
    ASSERT_TRUE(registered) << "the agent registered no tray item";
    GDBusConnection* bus = sessionBus();
    ASSERT_NE(bus, nullptr);
    // A failed ASSERT returns from the test at once, so the connection is closed by a destructor.
    // It is declared before `tray`, which borrows the connection, and is therefore destroyed after
    // it.
    struct CloseBus {
        GDBusConnection* bus;
        ~CloseBus() { closeBus(bus); }
    } closer{bus};
    TrayItem tray(bus, *registered);
    ASSERT_TRUE(tray.hasMenu()) << "the tray item has no menu";
    // Read before the pause as the reference: the icon must differ from it while paused and equal
    // it again after resuming.
    const std::string activeIcon = tray.iconName();

    // Paused: the item offers to resume, the icon changes, and a typed
    // sentence is neither read nor sent.
    auto pause = tray.waitForEntry("暂停检测");
    ASSERT_TRUE(pause) << "no pause item in the tray menu";
    tray.click(pause->id);
    ASSERT_TRUE(waitFor([&] { return log().find("已暂停检测") != std::string::npos; }, 10s));
    auto resume = tray.waitForEntry("恢复检测");
    ASSERT_TRUE(resume) << "the pause item did not change its title";
    EXPECT_NE(tray.iconName(), activeIcon) << "the icon does not show the pause";
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", kSentence}), 0);
    // That nothing happens cannot be waited for, so the agent gets a fixed time in which a bubble
    // or a request could have shown up.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(log().find("[bubble] Show"), std::string::npos);
    EXPECT_EQ(readFile(home_ / "requests.jsonl").find("\"kind\""), std::string::npos)
        << "a request left while paused";

    tray.click(resume->id);
    ASSERT_TRUE(waitFor([&] { return log().find("已恢复检测") != std::string::npos; }, 10s));
    EXPECT_TRUE(tray.waitForEntry("暂停检测"));
    EXPECT_EQ(tray.iconName(), activeIcon);

    // The editor had the focus before the menu was used: the item names it,
    // and choosing it saves it and leaves it alone from then on.
    auto exclude = tray.waitForEntry("在「");
    ASSERT_TRUE(exclude) << "no exclude item naming the focused application";
    // Cuts the name out of the label by bytes. In UTF-8 the text before it takes 6 bytes and the
    // text after it 12, so a label of 24 bytes leaves 24 - 6 - 12 = 6 bytes of name, starting at
    // byte 6.
    const std::string app = exclude->label.substr(
        std::string("在「").size(),
        exclude->label.size() - std::string("在「").size() - std::string("」中停用").size());
    ASSERT_FALSE(app.empty());
    tray.click(exclude->id);
    ASSERT_TRUE(waitFor(
        [&] {
            // This also relies on how the file is written: one name per line, indented by four
            // spaces, with the new name first in the list.
            return readFile(configPath()).find("\"excluded_apps\": [\n    \"" + app + "\"") !=
                   std::string::npos;
        },
        10s))
        << readFile(configPath());
    // The menu may change a little after the file does, so the entries are read again until no
    // shown one offers the exclusion.
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto& e : tray.entries())
                if (e.label.rfind("在「", 0) == 0 && e.visible) return false;
            return true;
        },
        5s))
        << "the exclude item still shows for an application already left alone";

    // Clears the sentence typed during the pause, so that the next one stands alone in the entry.
    run({"xdotool", "key", "ctrl+a", "BackSpace"});
    ASSERT_EQ(run({"xdotool", "type", "--delay", "40", "He have two cats."}), 0);
    // The logged reason shows that the agent met the text and skipped it because of the
    // application, rather than not noticing it at all.
    ASSERT_TRUE(waitFor([&] { return log().find("跳过: 已停用的应用") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(log().find("[bubble] Show"), std::string::npos);
    EXPECT_EQ(readFile(home_ / "requests.jsonl").find("\"kind\""), std::string::npos);
    // Excluding an application must not count as a pause; the only one logged is the click near
    // the start.
    EXPECT_EQ(countOf(log(), "已暂停检测"), 1u);
}

// A desktop with no tray at all (a bare window manager): the user is told how
// to reach the settings, and a host that starts later gets the item.
TEST_F(AgentDesktop, WithoutATrayTheHintIsPrintedAndALaterHostGetsTheItem) {
    ASSERT_NO_FATAL_FAILURE(startAgent({}));
    EXPECT_NE(log().find("提示：状态栏图标创建失败，可用 Ctrl+Shift+, 打开设置。"),
              std::string::npos)
        << log();
    // The name appears on the bus only now, after the agent has given up on a tray at its start,
    // so the agent has to notice the new host by itself.
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "could not act as the tray host";
    EXPECT_TRUE(host.item(10s).has_value()) << "the agent did not register with the late tray host";
    EXPECT_TRUE(waitFor([&] { return log().find("状态栏已就绪") != std::string::npos; }, 5s));
}

// Help and command-line mistakes answer on the terminal and are kept in the
// log; no desktop is needed to reach them.
TEST(AgentCommandLine, HelpAndMistakesReachTheTerminalAndTheLog) {
    // mkdtemp writes the name it made into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/mivra-cli-test-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    const fs::path logFile = home / "state" / "mivra-grammar" / "MivraGrammar.log";
    struct Case {
        std::string arg;
        int status;
        bool onStderr;  // the text goes to standard error, not standard output
        std::string expect;
    } cases[] = {
        {"--help", 0, false, "--config"},
        {"-help", 0, false, "--config"},
        {"--bogus", 2, true, "--bogus"},
        {"--analyze", 2, true, "--analyze"},
    };
    for (const Case& c : cases) {
        const fs::path out = home / "out.txt", err = home / "err.txt";
        // Both streams go to files of their own, so that the text can be required on one and the
        // other required to be empty. HOME and XDG_STATE_HOME point into the temporary directory,
        // which keeps the log there.
        const std::string cmd = "HOME=" + shellQuote((home / "home").string()) +
                                " XDG_STATE_HOME=" + shellQuote((home / "state").string()) +
                                " ASAN_OPTIONS=detect_leaks=0 " + shellQuote(MIVRA_AGENT_BINARY) +
                                " " + c.arg + " >" + shellQuote(out.string()) + " 2>" +
                                shellQuote(err.string()) + " </dev/null";
        // system() returns a wait status, not an exit code: on Linux an exit with 2 arrives as
        // 512. It is checked for a normal exit before the code is taken out.
        const int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << c.arg;
        EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.arg;
        const std::string terminal = readFile(c.onStderr ? err : out);
        EXPECT_NE(terminal.find("Usage: mivra-grammar"), std::string::npos) << c.arg << terminal;
        EXPECT_NE(terminal.find(c.expect), std::string::npos) << c.arg << terminal;
        EXPECT_EQ(readFile(c.onStderr ? out : err), "") << c.arg;
        EXPECT_NE(readFile(logFile).find(c.expect), std::string::npos) << c.arg;
        // Two cases expect the same text, so without this the second could pass on what the first
        // one logged.
        fs::remove(logFile);
    }
    fs::remove_all(home);
}

// A start that ends before the agent runs says why on the terminal, with
// the file to mend and the log; a broken configuration file stays as it was.
class Starting : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mivra-start-test-XXXXXX";
        home_ = mkdtemp(tmpl);
        // Creates only the directory; each test that needs a configuration writes the file itself.
        fs::create_directories(configPath().parent_path());
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path configPath() const { return home_ / "home" / ".mivra-grammar" / "config.json"; }
    fs::path logPath() const { return home_ / "state" / "mivra-grammar" / "MivraGrammar.log"; }
    // Variable assignments for the front of a shell command, also usable after env. They must
    // agree with configPath() and logPath(), which expect the agent's files in these two
    // directories.
    std::string environment() const {
        return "HOME=" + shellQuote((home_ / "home").string()) +
               " XDG_STATE_HOME=" + shellQuote((home_ / "state").string()) +
               " ASAN_OPTIONS=detect_leaks=0";
    }

    fs::path home_;
};

TEST_F(Starting, WithoutADisplayTheReasonReachesTheTerminal) {
    const fs::path err = home_ / "err.txt";
    // Both display variables are removed and the bus address names a socket that does not exist.
    // If the agent hung, timeout would end it with status 124, which the check for 1 does not
    // accept.
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + environment() +
                            " DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                            shellQuote((home_ / "no-bus").string()) + " timeout 60 " +
                            shellQuote(MIVRA_AGENT_BINARY) + " >/dev/null 2>" +
                            shellQuote(err.string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    const std::string said = readFile(err);
    EXPECT_NE(said.find("mivra-grammar 无法启动：无法连接到桌面图形界面"), std::string::npos) << said;
    EXPECT_NE(said.find("日志：" + logPath().string()), std::string::npos) << said;
    EXPECT_NE(readFile(logPath()).find("无法连接到桌面图形界面"), std::string::npos);
}

TEST_F(Starting, BadConfigurationIsNamedOnTheTerminalOrInADialog) {
    DesktopSession session;
    ASSERT_TRUE(session.start()) << session.error();
    // The first text is cut-off JSON; the other two parse but hold a value of the wrong type, and
    // there the message must name the key and the type it expects.
    struct Case {
        std::string content;
        std::string mention;
    } cases[] = {
        {"{\"max_words\": 4", "配置文件有误："},
        {R"({"max_words": "forty"})", "\"max_words\": expected integer"},
        {R"({"typed_check": "yes"})", "\"typed_check\": expected boolean"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the agent reads it.
        std::ofstream(configPath(), std::ios::binary | std::ios::trunc) << c.content;
        // A terminal (a pseudo-terminal from script(1)): the lines there,
        // no dialog.
        const fs::path out = home_ / "tty.txt";
        // With -e script returns the command's own exit status, which the check below needs. The
        // path is quoted and the whole command quoted again, because script hands it to another
        // shell.
        const std::string cmd = "env " + environment() + " script -qec " +
                                shellQuote("timeout 60 " + shellQuote(MIVRA_AGENT_BINARY)) +
                                " /dev/null >" + shellQuote(out.string()) + " </dev/null";
        const int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1) << c.content;
        const std::string said = readFile(out);
        EXPECT_NE(said.find("mivra-grammar 无法启动：配置文件有误："), std::string::npos) << said;
        EXPECT_NE(said.find(c.mention), std::string::npos) << said;
        EXPECT_NE(said.find("请修改配置文件 " + configPath().string()), std::string::npos) << said;
        EXPECT_NE(said.find("日志：" + logPath().string()), std::string::npos) << said;
        EXPECT_EQ(readFile(configPath()), c.content) << "the broken file is kept as it was";
    }

    // Started from a menu: nobody reads standard error, the dialog says it;
    // Return chooses 退出.
    const fs::path err = home_ / "err.txt";
    // The file still holds the last case from the loop, so the agent fails again, this time with
    // its error output going to a file instead of a terminal.
    const std::string cmd = "env " + environment() + " timeout 60 " +
                            shellQuote(MIVRA_AGENT_BINARY) + " >/dev/null 2>" +
                            shellQuote(err.string()) + " </dev/null";
    // The command does not return until the dialog is answered, so it runs on another thread while
    // this one looks for the window. If an assertion ends the test early, the future's destructor
    // still waits for the command, which timeout limits to 60 s; `cmd` and the session outlive it.
    auto status = std::async(std::launch::async, [&] { return std::system(cmd.c_str()); });
    std::optional<std::string> dialog;
    ASSERT_TRUE(waitFor([&] { return (dialog = findWindow("^mivra-grammar 无法启动$")).has_value(); },
                        30s))
        << "no dialog; stderr: " << readFile(err);
    screenshot("start-failure-dialog.png");
    // --sync waits until the dialog has the focus; without it Return could go elsewhere and the
    // dialog would stay open.
    run({"xdotool", "windowfocus", "--sync", *dialog});
    run({"xdotool", "key", "Return"});
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready) << "the dialog did not end the start";
    const int raw = status.get();
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readFile(err).find("配置文件有误"), std::string::npos) << readFile(err);
}

// Started from a terminal: one line there says the agent runs and where its
// requests go; the rest is in the log, debug lines only with --verbose.
TEST_F(Starting, FromATerminalOneLineSaysItRunsAndWhereRequestsGo) {
    DesktopSession session;
    ASSERT_TRUE(session.start()) << session.error();
    // No provider runs in this test. The address is there to be named on the terminal and in the
    // log, port included.
    std::ofstream(configPath()) << R"({"base_url": "http://127.0.0.1:9/v1", "api_key": "sk-x",
        "model": "m", "disclaimer_accepted": true})";
    for (const bool verbose : {false, true}) {
        // Each round starts with no log, so debug lines found there come from that round.
        fs::remove(logPath());
        const fs::path out = home_ / "tty.txt";
        // A successful start does not end by itself, so timeout interrupts it after 8 s. The exit
        // status is of no interest here, only what was written until then.
        const std::string agent = "timeout -s INT 8 " + shellQuote(MIVRA_AGENT_BINARY) +
                                  (verbose ? " --verbose" : "");
        const std::string cmd = "env " + environment() + " script -qec " + shellQuote(agent) +
                                " /dev/null >" + shellQuote(out.string()) + " </dev/null";
        std::system(cmd.c_str());
        const std::string said = readFile(out);
        EXPECT_NE(said.find("mivra-grammar 已启动，在后台运行"), std::string::npos) << said;
        EXPECT_NE(said.find("请求发往 127.0.0.1:9（自定义）"), std::string::npos) << said;
        EXPECT_NE(said.find("日志：" + logPath().string()), std::string::npos) << said;
        EXPECT_EQ(said.find("功能开关"), std::string::npos) << "details stay in the log: " << said;
        const std::string log = readFile(logPath());
        EXPECT_NE(log.find("模型请求发往: 127.0.0.1:9（自定义）"), std::string::npos) << log;
        // One comparison covers both rounds: debug lines must be present with --verbose and absent
        // without it.
        EXPECT_EQ(log.find("[dbg]") != std::string::npos, verbose) << log;
    }
}

// Without a session bus --settings cannot find an agent: it says so at once
// and fails, on the terminal the key binding or the user started it from.
TEST(AgentCommandLine, SettingsWithoutASessionBusFailsAndSaysWhy) {
    char tmpl[] = "/tmp/mivra-cli-test-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    const fs::path err = home / "err.txt";
    const std::string cmd =
        "HOME=" + shellQuote((home / "home").string()) +
        " XDG_STATE_HOME=" + shellQuote((home / "state").string()) +
        " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shellQuote((home / "no-bus").string()) +
        " ASAN_OPTIONS=detect_leaks=0 timeout 60 " + shellQuote(MIVRA_AGENT_BINARY) +
        " --settings >/dev/null 2>" + shellQuote(err.string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readFile(err).find("连不上 D-Bus 会话总线"), std::string::npos) << readFile(err);
    // Asking for the settings without an agent to answer must not leave a configuration directory
    // behind.
    EXPECT_FALSE(fs::exists(home / "home" / ".mivra-grammar"));
    fs::remove_all(home);
}

}  // namespace
