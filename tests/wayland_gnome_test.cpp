// The real agent in a headless GNOME Shell Wayland session, against a
// Wayland-native gedit: the bubble beside the typed sentence (from our shell
// extension's window rectangle), fading on the next key, Apply written back,
// the paste keystroke through the remote desktop portal, the settings key
// through the extension; and without the extension, the bubble in the
// screen's corner with a hint. GNOME Text Editor (GTK 4) the same way: found
// without focus reports, the bubble beside the line, one undo step. Keys are typed through a Mutter
// remote-desktop keyboard, as XTest keys never reach Wayland clients.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "desktop/agent_harness.hpp"
#include "desktop/atspi_reader.hpp"
#include "desktop/gnome_session.hpp"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kControl = 0xffe3, kShift = 0xffe1, kComma = 0x2c, kReturn = 0xff0d,
                   kEnd = 0xff57, kSuper = 0xffeb, kRight = 0xff53;
constexpr int kScreenWidth = 1280, kScreenHeight = 800;

// What a test needs of the session, shared by the tests of one suite: GNOME
// Shell and gedit start once (some seconds each).
struct Desktop {
    fs::path dir;
    GnomeSession gnome;
    DemoProvider provider;
    Process editor;
    AgentRun agent;
    AxObject view;
    std::string error;
    // Stage pixels per window unit of the editor's monitor (Mutter lays
    // monitors out in device pixels).
    double scale = 1;

    // `app`: "gedit" (GTK 3) or "gnome-text-editor" (GTK 4, which reports
    // no focus changes and answers extents in window coordinates only).
    std::string start(const std::string& name, bool extension, const std::string& app = "gedit",
                      std::vector<std::string> monitors = {"1280x800"}) {
        dir = fs::absolute("wayland-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        GnomeOptions o;
        o.monitors = std::move(monitors);
        if (extension) {
            o.extension = MIVRA_GNOME_EXTENSION;
            o.extensionSchemas = MIVRA_GNOME_EXTENSION_SCHEMAS;
        }
        if (!gnome.start(dir / "session", o)) return "GNOME session: " + gnome.error();
        axInit();
        std::string why;
        if (!provider.start(dir / "requests.log", why)) return "provider: " + why;
        std::ofstream(dir / "doc.txt") << "";
        SpawnOptions go;
        go.extraEnv = {"GDK_BACKEND=wayland"};
        // GNOME Text Editor brings back its last session's drafts: none here.
        for (const char* d : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            fs::create_directories(dir / d);
            go.extraEnv.push_back(std::string(d) + "=" + (dir / d).string());
        }
        go.keepStderr = true;
        std::vector<std::string> argv = {app, "--standalone", (dir / "doc.txt").string()};
        const bool firefox = app == "firefox-esr";
        if (firefox) {
            // Wayland-native, a page with a text area from a file, no
            // first-run pages.
            const fs::path profile = dir / "profile";
            fs::create_directories(profile);
            std::ofstream(profile / "user.js")
                << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                   "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                   "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                   "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                   "user_pref(\"app.update.enabled\", false);\n"
                   "user_pref(\"network.proxy.type\", 1);\n"
                   "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                   "user_pref(\"network.proxy.http_port\", 9);\n"
                   "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
                   "user_pref(\"network.proxy.ssl_port\", 9);\n";
            std::ofstream(dir / "page.html")
                << "<!doctype html><title>mivra wayland page</title>"
                   "<textarea aria-label=\"typed textarea\" rows=\"6\" "
                   "style=\"width: 700px; font: 16px sans-serif\"></textarea>";
            argv = {app,
                    "--no-remote",
                    "--new-instance",
                    "--profile",
                    profile.string(),
                    "--width",
                    "1000",
                    "--height",
                    "700",
                    "file://" + (dir / "page.html").string()};
            go.extraEnv.insert(go.extraEnv.end(), {"MOZ_ENABLE_WAYLAND=1", "GNOME_ACCESSIBILITY=1",
                                                   "MOZ_CRASHREPORTER_DISABLE=1"});
        }
        if (!editor.start(argv, go)) return app + ": " + editor.error();
        const bool found = waitFor(
            [&] {
                AxObject a = axApplication(firefox ? "Firefox" : app);
                if (!a) return false;
                view = axFind(a, [&](const AxInfo& i) {
                    if (firefox) return i.editable && i.name == "typed textarea";
                    return i.role == "text" && i.editable;
                });
                return view != nullptr;
            },
            firefox ? 60s : 30s);
        if (!found) return app + "'s text view is not on the accessibility bus";
        if (!agent.start(dir / "agent", provider.url(), {}, why)) return "agent: " + why;
        axGrabFocus(view);
        std::this_thread::sleep_for(500ms);
        return {};
    }

    // Printed when a check fails: the compositor's and the agent's side.
    std::string logs() const {
        return "---- gnome-shell ----\n" + gnome.shellLog() + "\n---- agent ----\n" + agent.log();
    }
};

// The on-screen box of `needle` in gedit's view: the window's buffer origin
// (from the extension) plus the range's window-relative extents.
std::optional<WindowBox> textOnScreen(Desktop& d, const std::string& needle) {
    GnomeSession::Focused f;
    if (!d.gnome.focusedWindow(f) || f.client != "wayland") return std::nullopt;
    auto range = axFindRange(d.view, needle);
    if (!range) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(d.view.get());
    if (!text) return std::nullopt;
    GError* err = nullptr;
    AtspiRect* r = atspi_text_get_range_extents(text, range->first, range->second,
                                                ATSPI_COORD_TYPE_WINDOW, &err);
    const bool refused = err != nullptr;  // the box handed back then is garbage
    g_clear_error(&err);
    if (refused || !r || r->width <= 0 || r->height <= 0) {
        // GTK 4 measures characters only: the box from the first to the last.
        g_free(r);
        r = nullptr;
        GError* e1 = nullptr;
        GError* e2 = nullptr;
        AtspiRect* a =
            atspi_text_get_character_extents(text, range->first, ATSPI_COORD_TYPE_WINDOW, &e1);
        AtspiRect* b =
            atspi_text_get_character_extents(text, range->second - 1, ATSPI_COORD_TYPE_WINDOW, &e2);
        const bool failed = e1 || e2;
        g_clear_error(&e1);
        g_clear_error(&e2);
        if (!failed && a && b && a->height > 0) {
            r = g_new0(AtspiRect, 1);
            r->x = std::min(a->x, b->x);
            r->y = std::min(a->y, b->y);
            r->width = std::max(a->x + a->width, b->x + b->width) - r->x;
            r->height = std::max(a->y + a->height, b->y + b->height) - r->y;
        }
        g_free(a);
        g_free(b);
    }
    g_object_unref(text);
    if (!r) return std::nullopt;
    const double k = d.scale;
    WindowBox out{f.x + int(std::lround(r->x * k)), f.y + int(std::lround(r->y * k)),
                  int(std::lround(r->width * k)), int(std::lround(r->height * k))};
    g_free(r);
    return out;
}

std::optional<WindowBox> bubbleWindow() {
    auto w = findWindow("^mivra-grammar bubble$");
    return w ? geometry(*w) : std::nullopt;
}

// Left edges together; the bubble just above the line or, without room
// there, just below it.
void expectBesideText(const WindowBox& shown, const WindowBox& text) {
    EXPECT_NEAR(shown.x, text.x, 4) << "text at " << text.x << "," << text.y;
    const int above = shown.y + shown.height - (text.y - 8);
    const int below = shown.y - (text.y + text.height + 8);
    EXPECT_TRUE(std::abs(above) <= 4 || std::abs(below) <= 4)
        << "bubble at y " << shown.y << ".." << shown.y + shown.height << ", text at " << text.y
        << ".." << text.y + text.height;
}

int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

bool axDoAction(const AxObject& o) {
    AtspiAction* action = atspi_accessible_get_action_iface(o.get());
    if (!action) return false;
    GError* err = nullptr;
    const bool ok = atspi_action_do_action(action, 0, &err);
    g_object_unref(action);
    if (err) g_error_free(err);
    return ok;
}

bool axHasState(const AxObject& o, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(o.get());
    const bool has = states && atspi_state_set_contains(states, state);
    if (states) g_object_unref(states);
    return has;
}

// The remote desktop portal's consent dialog (xdg-desktop-portal-gnome 43, a
// GTK 4 Wayland window) answered as a user would: to allow, tick "Allow
// remote interaction", which the Share button waits for, then Share; to
// refuse, Cancel. Over the accessibility bus: the portal has no
// non-interactive way to grant it.
bool answerRemoteDesktop(bool allow, std::string& why) {
    AxObject tick, button;
    const std::string label = allow ? "Share" : "Cancel";
    const bool found = waitFor(
        [&] {
            AxObject app = axApplication("xdg-desktop-portal-gnome");
            if (!app) return false;
            tick = axFind(app, [](const AxInfo& i) {
                return i.role == "check box" && i.name == "Allow remote interaction";
            });
            // GTK 4 names a button by its mnemonic label and its text.
            button = axFind(app, [&](const AxInfo& i) {
                return i.role == "push button" && i.name.ends_with(label);
            });
            return tick && button;
        },
        10s);
    if (!found) return why = "no consent dialog from the remote desktop portal", false;
    if (allow && !axHasState(tick, ATSPI_STATE_CHECKED) && !axDoAction(tick))
        return why = "could not tick Allow remote interaction", false;
    if (!waitFor([&] { return axHasState(button, ATSPI_STATE_SENSITIVE); }, 5s))
        return why = label + " stays insensitive", false;
    if (!axDoAction(button)) return why = label + " did not take the click", false;
    return true;
}

class GnomeWayland : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        d_->error = d_->start("gnome", true);
    }
    static void TearDownTestSuite() {
        delete d_;
        d_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d_->error.empty()) << d_->error << "\n" << d_->logs(); }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << d_->logs();
            screenshot("wayland-gnome-failure.png");
        }
    }

    // A new line, `sentence` typed at its end, and the bubble for it.
    std::optional<BubbleLayout> typeSentence(const std::string& sentence,
                                             const std::string& corrected) {
        axGrabFocus(d_->view);
        GnomeSession::Focused f;
        if (hasExtension_ &&
            !waitFor([&] { return d_->gnome.focusedWindow(f) && f.pid == d_->editor.pid(); }, 5s))
            ADD_FAILURE() << "gedit's window does not have the focus (pid " << f.pid << ")";
        d_->gnome.chord({kControl}, kEnd);
        if (!axText(d_->view).value_or("").empty()) d_->gnome.tap(kReturn);
        d_->gnome.type(sentence);
        return d_->agent.waitForBubble(corrected);
    }

    // `typed` on a new line: its bubble beside it (on a monitor right of the
    // primary when `rightOfPrimary`), both boxes printed for the record.
    void expectBubbleBeside(const std::string& typed, const std::string& fixed,
                            bool rightOfPrimary) {
        ASSERT_TRUE(typeSentence(typed, fixed)) << "no bubble for " << typed;
        const auto shown = bubbleWindow();
        const auto text = textOnScreen(*d_, typed);
        ASSERT_TRUE(shown && text);
        if (rightOfPrimary) EXPECT_GE(shown->x, kScreenWidth) << "the bubble is on the primary";
        expectBesideText(*shown, *text);
        std::cout << "bubble at " << shown->x << "," << shown->y << " " << shown->width << "x"
                  << shown->height << "; sentence at " << text->x << "," << text->y << " "
                  << text->width << "x" << text->height << " (scale " << d_->scale << ")\n";
    }

    // Clicks the Apply of the bubble's first row.
    static void clickApply(const BubbleLayout& bubble) {
        const auto [x, y] = applyRow0(bubble);
        clickAt(x, y);
    }

    // Waits until gedit's text holds `text`; says what it holds otherwise.
    static ::testing::AssertionResult geditGets(const std::string& text,
                                                std::chrono::milliseconds limit) {
        if (waitFor([&] { return axText(d_->view).value_or("").find(text) != std::string::npos; },
                    limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "gedit holds: " << axText(d_->view).value_or("?");
    }

    static Desktop* d_;
    static bool hasExtension_;
};
Desktop* GnomeWayland::d_ = nullptr;
bool GnomeWayland::hasExtension_ = true;

TEST_F(GnomeWayland, BubbleSitsBesideTheTypedSentenceAndFadesOnTheNextKey) {
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, "She go to school every days.");
    ASSERT_TRUE(shown && text);
    expectBesideText(*shown, *text);
    // Not the corner a session without a window position falls back on.
    EXPECT_LT(shown->x + shown->width, kScreenWidth - 20);

    d_->gnome.tap(kEnd);
    EXPECT_TRUE(waitFor([] { return !bubbleWindow(); }, 5s)) << "the bubble stays after a key";

    // The same sum, checked against the screen: a click where it puts the
    // word "school" puts gedit's caret in that word.
    const auto word = textOnScreen(*d_, "school");
    const auto range = axFindRange(d_->view, "school");
    ASSERT_TRUE(word && range);
    ASSERT_TRUE(d_->gnome.click(word->x + word->width / 2, word->y + word->height / 2));
    AtspiText* t = atspi_accessible_get_text_iface(d_->view.get());
    ASSERT_TRUE(t);
    int caret = -1;
    waitFor(
        [&] {
            caret = atspi_text_get_caret_offset(t, nullptr);
            return caret > range->first && caret < range->second;
        },
        3s);
    g_object_unref(t);
    EXPECT_TRUE(caret > range->first && caret < range->second)
        << "clicked at " << word->x + word->width / 2 << "," << word->y + word->height / 2
        << ": caret " << caret << ", the word is " << range->first << ".." << range->second;
}

TEST_F(GnomeWayland, ApplyWritesTheCorrectionBackAndThePasteGoesThroughThePortal) {
    // The first Apply starts the portal session; its consent is given here.
    // Whether that paste or the accessibility write after it lands, the field
    // must read the correction back.
    auto bubble = typeSentence("I has a apple.", "I have an apple.");
    ASSERT_TRUE(bubble);
    clickApply(*bubble);
    std::string why;
    EXPECT_TRUE(answerRemoteDesktop(true, why)) << why;
    EXPECT_TRUE(geditGets("I have an apple.", 15s));
    ASSERT_TRUE(waitFor(
        [] { return d_->agent.log().find("远程桌面门户已允许") != std::string::npos; }, 10s));
    axGrabFocus(d_->view);

    // Now the paste itself: it lands, so nothing falls back to a write.
    const int fallbacks = count(d_->agent.log(), "粘贴未生效");
    const int applied = count(d_->agent.log(), "已应用");
    bubble = typeSentence("He don't like coffee.", "He doesn't like coffee.");
    ASSERT_TRUE(bubble);
    clickApply(*bubble);
    EXPECT_TRUE(geditGets("He doesn't like coffee.", 10s));
    EXPECT_TRUE(waitFor([&] { return count(d_->agent.log(), "已应用") > applied; }, 10s));
    EXPECT_EQ(count(d_->agent.log(), "粘贴未生效"), fallbacks) << "the paste did not land";
    const std::string all = axText(d_->view).value_or("");
    EXPECT_NE(all.find("I have an apple."), std::string::npos) << all;
}

TEST_F(GnomeWayland, SettingsKeyThroughTheExtensionOpensTheSettings) {
    axGrabFocus(d_->view);
    d_->gnome.chord({kControl, kShift}, kComma);
    std::optional<std::string> win;
    EXPECT_TRUE(
        waitFor([&] { return (win = findWindow("^mivra-grammar 设置$")).has_value(); }, 10s))
        << "the settings key opened no settings window";
}

// A copy places its bubble at the pointer, which over a Wayland window only
// the extension knows. Last in the suite: it restarts the agent with the
// clipboard trigger on.
TEST_F(GnomeWayland, CopiedTextShowsItsBubbleAtThePointer) {
    d_->agent.stop();
    std::string why;
    ASSERT_TRUE(d_->agent.start(d_->dir / "agent", d_->provider.url(),
                                {.typed = false, .selection = false, .clipboard = true}, why))
        << why;
    int x0 = 0, y0 = 0, x = 0, y = 0;
    ASSERT_TRUE(d_->gnome.pointer(x0, y0));
    ASSERT_TRUE(d_->gnome.movePointer(400 - x0, 300 - y0));
    ASSERT_TRUE(waitFor([&] { return d_->gnome.pointer(x, y) && (x != x0 || y != y0); }, 5s));
    ASSERT_TRUE(std::abs(x - 400) < 100 && std::abs(y - 300) < 100)
        << "the pointer went to " << x << "," << y;

    axGrabFocus(d_->view);
    d_->gnome.chord({kControl}, kEnd);
    d_->gnome.tap(kReturn);
    d_->gnome.type("They was happy with the results.");
    d_->gnome.chord({kShift}, 0xff50);  // Home
    d_->gnome.chord({kControl}, 'c');
    ASSERT_TRUE(d_->agent.waitForBubble("They were happy with the results."))
        << "no bubble for the copied text";
    const auto shown = bubbleWindow();
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->x, x, 4);
    const int above = shown->y + shown->height - (y - 8);
    const int below = shown->y - (y + 1 + 8);
    EXPECT_TRUE(std::abs(above) <= 4 || std::abs(below) <= 4)
        << "bubble at y " << shown->y << ".." << shown->y + shown->height << ", pointer at " << y;
}

// No extension: nothing says where gedit's window is.
class GnomeWaylandWithoutExtension : public GnomeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        hasExtension_ = false;
        d_->error = d_->start("gnome-plain", false);
    }
};

TEST_F(GnomeWaylandWithoutExtension, BubbleGoesToTheCornerWithAHint) {
    const auto bubble =
        typeSentence("She go to school every days.", "She goes to school every day.");
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    ASSERT_TRUE(shown);
    EXPECT_GE(shown->x + shown->width, kScreenWidth - 24);
    EXPECT_GE(shown->y + shown->height, kScreenHeight - 40);
    EXPECT_NE(d_->agent.log().find("提示：未启用 GNOME Shell 扩展"), std::string::npos);
}

// The portal refused: a hint, and Apply still writes, by accessibility.
TEST_F(GnomeWaylandWithoutExtension, RefusedPortalLeavesTheAccessibilityWrite) {
    const auto bubble = typeSentence("I has a apple.", "I have an apple.");
    ASSERT_TRUE(bubble);
    clickApply(*bubble);
    std::string why;
    ASSERT_TRUE(answerRemoteDesktop(false, why)) << why;
    EXPECT_TRUE(geditGets("I have an apple.", 15s));
    EXPECT_TRUE(waitFor(
        [] { return d_->agent.log().find("提示：未允许远程控制键盘") != std::string::npos; }, 5s));

    // Refused stays refused: the next Apply asks no second time.
    const auto next = typeSentence("He don't like coffee.", "He doesn't like coffee.");
    ASSERT_TRUE(next);
    clickApply(*next);
    EXPECT_TRUE(geditGets("He doesn't like coffee.", 15s));
    EXPECT_EQ(count(d_->agent.log(), "正在启动远程桌面门户会话"), 1);
}

// GNOME's own editor, GTK 4: it reports no focus changes and measures in
// window coordinates only.
class GnomeWaylandGtk4 : public GnomeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        hasExtension_ = true;
        d_->error = d_->start("gnome-gtk4", true, "gnome-text-editor");
    }
};

TEST_F(GnomeWaylandGtk4, TypedSentenceIsShownBesideItAppliedAndUndoneInOneStep) {
    std::string typed = "She go to school every days.", fixed = "She goes to school every day.";
    auto bubble = typeSentence(typed, fixed);
    ASSERT_TRUE(bubble) << "no bubble for the typed sentence";
    const auto shown = bubbleWindow();
    const auto text = textOnScreen(*d_, typed);
    ASSERT_TRUE(shown && text);
    expectBesideText(*shown, *text);

    // The first Apply asks for the portal's consent, and may be written by
    // accessibility while the dialog is up; the next one is the paste.
    std::string before = axText(d_->view).value_or("");
    clickApply(*bubble);
    std::string why;
    EXPECT_TRUE(answerRemoteDesktop(true, why)) << why;
    std::string want = before;
    want.replace(want.rfind(typed), typed.size(), fixed);
    EXPECT_TRUE(waitFor([&] { return axText(d_->view) == want; }, 15s))
        << "after Apply: " << axText(d_->view).value_or("?");
    ASSERT_TRUE(waitFor(
        [] { return d_->agent.log().find("远程桌面门户已允许") != std::string::npos; }, 10s));

    typed = "I has a apple.", fixed = "I have an apple.";
    bubble = typeSentence(typed, fixed);
    ASSERT_TRUE(bubble);
    before = axText(d_->view).value_or("");
    clickApply(*bubble);
    want = before;
    want.replace(want.rfind(typed), typed.size(), fixed);
    EXPECT_TRUE(waitFor([&] { return axText(d_->view) == want; }, 15s))
        << "after Apply: " << axText(d_->view).value_or("?");
    d_->gnome.chord({kControl}, 'z');
    EXPECT_TRUE(waitFor([&] { return axText(d_->view) == before; }, 5s))
        << "one undo left: " << axText(d_->view).value_or("?");
    // An undo brings no request back: over twice the typing pause.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(d_->provider.requests(),
              (std::vector<std::string>{"She go to school every days.", typed}))
        << d_->provider.rawLog();
}

// Two monitors side by side, gedit moved onto the second (GNOME's Super+
// Shift+Right): the bubble beside the sentence there, not pushed onto the
// primary.
class GnomeWaylandTwoMonitors : public GnomeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        hasExtension_ = true;
        d_->error = d_->start("gnome-two-monitors", true, "gedit", {"1280x800", "2048x1536"});
    }
};

TEST_F(GnomeWaylandTwoMonitors, BubbleBesideTheSentenceOnTheSecondMonitor) {
    axGrabFocus(d_->view);
    GnomeSession::Focused f;
    ASSERT_TRUE(
        waitFor([&] { return d_->gnome.focusedWindow(f) && f.pid == d_->editor.pid(); }, 5s));
    d_->gnome.chord({kSuper, kShift}, kRight);
    ASSERT_TRUE(waitFor([&] { return d_->gnome.focusedWindow(f) && f.x >= kScreenWidth; }, 5s))
        << "gedit did not move to the second monitor: its window is at " << f.x << "," << f.y;
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(
        expectBubbleBeside("She go to school every days.", "She goes to school every day.", true));
    d_->gnome.tap(kEnd);
    ASSERT_TRUE(waitFor([] { return !bubbleWindow(); }, 5s));

    // The second monitor at x2: Mutter shows gedit twice as large as gedit
    // measures itself.
    std::string why;
    ASSERT_TRUE(d_->gnome.scaleMonitor(1, 2, why)) << why;
    // The new configuration puts the windows back on the primary.
    std::this_thread::sleep_for(1s);
    if (d_->gnome.focusedWindow(f) && f.x < kScreenWidth) d_->gnome.chord({kSuper, kShift}, kRight);
    ASSERT_TRUE(waitFor([&] { return d_->gnome.focusedWindow(f) && f.x >= kScreenWidth; }, 5s))
        << "gedit did not go back to the second monitor: its window is at " << f.x << "," << f.y;
    // Mutter shows gedit this many times larger than gedit measures its
    // own window, once gedit has drawn for the new scale.
    auto shownScale = [&] {
        AtspiAccessible* frame = atspi_accessible_get_parent(d_->view.get(), nullptr);
        while (frame) {
            AtspiAccessible* up = atspi_accessible_get_parent(frame, nullptr);
            if (!up || atspi_accessible_get_role(up, nullptr) == ATSPI_ROLE_APPLICATION) {
                if (up) g_object_unref(up);
                break;
            }
            g_object_unref(frame);
            frame = up;
        }
        double k = 0;
        if (AtspiComponent* c = frame ? atspi_accessible_get_component_iface(frame) : nullptr) {
            AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, nullptr);
            if (r && r->width > 0 && d_->gnome.focusedWindow(f)) k = double(f.width) / r->width;
            g_free(r);
            g_object_unref(c);
        }
        if (frame) g_object_unref(frame);
        return k;
    };
    ASSERT_TRUE(waitFor([&] { return std::abs(shownScale() - 2) < 0.05; }, 10s))
        << "Mutter shows gedit " << shownScale() << " times as large as gedit measures it";
    d_->scale = 2;
    std::this_thread::sleep_for(1s);
    expectBubbleBeside("They was happy with the results.", "They were happy with the results.",
                       true);
}

// Firefox running Wayland-native: the first bubble beside its sentence as
// much as the later ones.
class GnomeWaylandFirefox : public GnomeWayland {
  protected:
    static void SetUpTestSuite() {
        d_ = new Desktop;
        hasExtension_ = true;
        d_->error = d_->start("gnome-firefox", true, "firefox-esr");
    }
};

TEST_F(GnomeWaylandFirefox, EveryBubbleBesideItsSentenceTheFirstToo) {
    const std::vector<std::pair<std::string, std::string>> sentences = {
        {"She go to school every days.", "She goes to school every day."},
        {"They was happy with the results.", "They were happy with the results."},
    };
    for (const auto& [typed, fixed] : sentences) {
        SCOPED_TRACE(typed);
        ASSERT_NO_FATAL_FAILURE(expectBubbleBeside(typed, fixed, false));
        d_->gnome.tap(kEnd);
        ASSERT_TRUE(waitFor([] { return !bubbleWindow(); }, 5s));
    }
}

}  // namespace
}  // namespace mivra::testing
