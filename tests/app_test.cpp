#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "app/try_command.hpp"
#include "appkit/shell.hpp"
#include "base/log.hpp"
#include "base/utf.hpp"
#include "config/config.hpp"
#include "llm/http.hpp"
#include "llm/velqo.hpp"
#include "platform/fake/desktop.hpp"
#include "support/fake_server.hpp"

using namespace mivra;
using namespace std::chrono_literals;
using platform::fake::Desktop;
using platform::fake::WidgetKind;

namespace {

// The user typing: the field's new text, with the caret after it.
void typeInto(const platform::fake::NodePtr& node, std::string value) {
    node->value = std::move(value);
    node->selectedRange = platform::TextRange{base::utf16Len(*node->value), 0};
}

std::string chatAnswer(const std::string& content) {
    nlohmann::json j = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return j.dump();
}

std::string bothAnswer(const std::string& en, const std::string& zh) {
    return chatAnswer(nlohmann::json{{"english", en}, {"chinese", zh}}.dump());
}

// A private configuration directory for the test.
class TempConfig {
  public:
    TempConfig() {
        char tmpl[] = "/tmp/mivra-app-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        config::setLocationsForTesting(
            config::Locations{std::nullopt, std::nullopt, root_.string()});
        config::resetPathForTesting();
    }
    ~TempConfig() {
        config::setLocationsForTesting(std::nullopt);
        config::resetPathForTesting();
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path file() const { return root_ / ".mivra-grammar" / "config.json"; }
    void write(const config::Config& c) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << config::encode(c);
    }

  private:
    std::filesystem::path root_;
};

// A user session: the fake desktop, a chat-completions provider on loopback,
// the manual clock and the running program's core.
class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reply("POST", "/v1/chat/completions", 200,
                     bothAnswer("I have an apple.", "我有一个苹果。"));
        config::Config c = config::Default();
        c.BaseURL = server.url("/v1");
        c.APIKey = "sk-test";
        c.Model = "test-model";
        c.DisclaimerAccepted = true;
        tune(c);
        tmp.write(c);
        ASSERT_TRUE(config::Load());
        store = std::make_unique<config::ConfigStore>(c);
        desktop = std::make_unique<Desktop>(events);
        desktop->accessibility().reportChanges = reportsChanges();
        shell = std::make_unique<appkit::ShellServices>(desktop->shell(), events);
        shell->InitApplication();
        app::AppOptions opts;
        opts.gateInterval = gateInterval();
        opts.writeSettle = {};
        opts.readOnChanges = reportsChanges();
        beforeStart();
        app = std::make_unique<app::App>(desktop->platform(), *shell, *store, clock, opts);
        app->start();
    }
    void TearDown() override {
        app.reset();
        shell.reset();
        desktop.reset();
    }

    virtual std::chrono::milliseconds gateInterval() const { return 1ms; }
    // Whether the fake accessibility service reports changes.
    virtual bool reportsChanges() const { return false; }
    // Changes the session's settings before the program starts.
    virtual void tune(config::Config&) const {}
    // Changes the desktop before the program starts.
    virtual void beforeStart() {}

    // Ticks `n` times, `step` apart.
    void ticks(int n, std::chrono::milliseconds step = 100ms) {
        for (int i = 0; i < n; ++i) {
            clock.advance(step);
            ASSERT_TRUE(app->tick());
        }
    }

    // Takes results from the workers until `done` holds (real time, 10 s).
    bool awaitResult(const std::function<bool()>& done = {}) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (app->handleOneResult() && (!done || done())) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Types `text` into a focused field, lets the user pause until the
    // debounce passed, and returns once the request left.
    void typeAndPause(std::string_view value) {
        // Text a field holds when first seen is not typing: the field is
        // focused empty and the text typed into it.
        field = desktop->focusTextField("");
        desktop->shell().pressKey();
        ticks(4);
        field->value = std::string(value);
        field->selectedRange = platform::TextRange{base::utf16Len(value), 0};
        desktop->shell().pressKey();
        ticks(10);  // polls every 300 ms: sees the new text, then judges and sends it
    }

    platform::fake::WidgetPtr bubbleButton(int tag) { return desktop->widgets().findByTag(tag); }

    mivra::testing::FakeServer server;
    TempConfig tmp;
    appkit::UiEventMask events;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<appkit::ShellServices> shell;
    std::unique_ptr<config::ConfigStore> store;
    base::ManualClock clock;
    std::unique_ptr<app::App> app;
    platform::fake::NodePtr field;
};

}  // namespace

TEST_F(Session, TypedSentenceIsCorrectedShownAndAppliedOnce) {
    base::OutputCapture out;
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 1u);
    auto body = nlohmann::json::parse(server.received()[0].body);
    EXPECT_EQ(body["messages"][1]["content"], "I has a apple.");

    auto& panel = desktop->bubble();
    EXPECT_TRUE(panel.shown);
    EXPECT_EQ(panel.upper.text, "I have an apple.");
    EXPECT_EQ(panel.lower.text, "我有一个苹果。");
    ASSERT_EQ(panel.upper.spans.size(), 1u);
    EXPECT_TRUE(out.contains(
        "[correct] original=\"I has a apple.\" en=\"I have an apple.\" zh=\"我有一个苹果。\" "
        "green=false diffs=[{2 7}]\n"));
    EXPECT_TRUE(out.contains("[TextEdit] I has a apple.\n  -> I have an apple.\n"));
    EXPECT_EQ(app->state().tab, 1);
    EXPECT_TRUE(bubbleButton(appkit::TagApplyRow0)->onScreen());

    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    // The paste goes out on the first tick; the field is read back once the
    // clipboard is given back, 2 s after the application read it.
    ticks(25);
    EXPECT_EQ(field->value, "I have an apple.");
    ASSERT_TRUE(field->selectedRange);
    EXPECT_EQ(*field->selectedRange, (platform::TextRange{16, 0}));
    EXPECT_TRUE(out.contains("已应用\n"));
    EXPECT_FALSE(panel.shown);

    // The same sentence again, after an edit elsewhere and a pause: not resent.
    typeInto(field, "Hello. I has a apple.");
    ticks(20);
    typeInto(field, "I has a apple.");
    ticks(20);
    EXPECT_EQ(server.count(), 1u);
}

// A document opened, or a field or paragraph the caret moves into, holds
// text nobody just typed: only what is typed afterwards is sent.
TEST_F(Session, TextAFieldHeldWhenFirstSeenIsNotTyping) {
    for (const char* held : {"I has a apple.", "Other words. She go home."}) {
        field = desktop->focusTextField(held);
        desktop->shell().pressKey();
        ticks(20);
    }
    EXPECT_EQ(server.count(), 0u);
    typeInto(field, *field->value + " I has a apple.");
    field->selectedRange = platform::TextRange{base::utf16Len(*field->value), 0};
    desktop->shell().pressKey();
    ticks(10);
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(nlohmann::json::parse(server.received()[0].body)["messages"][1]["content"],
              "I has a apple.");
}

// What the program writes (by accessibility or by paste) and the source it
// selects for a paste are not the user's: they never come back as requests,
// and a paste hands the user's clipboard back.
TEST_F(Session, AppliedTextIsNeverSentAgainAndThePasteReturnsTheClipboard) {
    struct Case {
        const char* name;
        bool ignoresWrites;  // the application acknowledges writes and does nothing
        bool ignoresPaste;   // nor does it take a paste
        const char* copied;
        const char* typed;
        const char* corrected;
        const char* log;
    };
    const std::vector<Case> cases = {
        // A paste that never lands: the field is written in place instead.
        {"written in place", false, true, "They copied this one.", "I has a apple.",
         "I have an apple.", "[dbg] 粘贴未生效，改用辅助功能写回\n已应用\n"},
        // The browser takes its time over the paste, longer than the selection
        // debounce (but within the clipboard's wait): the words we selected
        // are on show all that while.
        {"pasted", true, false, "They copied that one.", "She go home.", "She goes home.",
         "已应用\n"},
    };
    store->modify([](config::Config& cfg) {
        cfg.ClipboardMonitor = true;
        cfg.SelectDebounceMS = 300;
    });
    desktop->shell().pasteDelay = 10;
    for (const auto& c : cases) {
        const std::size_t sent = server.count();
        server.reply("POST", "/v1/chat/completions", 200, bothAnswer(c.corrected, "一句话。"));
        desktop->shell().otherAppCopies(c.copied);
        const std::vector<platform::ClipboardTarget> theirs = {{"UTF8_STRING", 8, c.copied, ""},
                                                               {"image/png", 8, "PNG", ""}};
        desktop->shell().clipboardTargets = theirs;
        ticks(6);  // the clipboard trigger sends their copy once
        ASSERT_TRUE(awaitResult()) << c.name;

        typeAndPause(std::string("Some words. ") + c.typed);
        field->ignoresWrites = c.ignoresWrites;
        desktop->shell().ignoresPaste = c.ignoresPaste;
        ASSERT_TRUE(awaitResult()) << c.name;
        ASSERT_EQ(server.count(), sent + 2) << c.name;
        base::OutputCapture out;
        ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click()) << c.name;
        // The paste, the clipboard given back (5 s for a paste nobody
        // reads), the read-back, typed and selection debounces.
        ticks(70);
        EXPECT_TRUE(out.contains(c.log)) << c.name;
        EXPECT_EQ(field->value, std::string("Some words. ") + c.corrected) << c.name;
        EXPECT_EQ(desktop->shell().clipboardTargets, theirs) << c.name;
        desktop->shell().ignoresPaste = false;
        // Requests leave in order: once a later one is answered, an echo
        // would have been sent before it.
        const std::string later = std::string("Then we stop here for ") + c.name + ".";
        typeAndPause(later);
        ASSERT_TRUE(awaitResult()) << c.name;
        ASSERT_EQ(server.count(), sent + 3) << c.name << ": our own write came back";
        auto body = nlohmann::json::parse(server.received().back().body);
        EXPECT_EQ(body["messages"][1]["content"], later) << c.name;
    }
}

TEST_F(Session, InATallViewTheBubbleGoesAboveTheTypedSentence) {
    // Ten lines of earlier text in a view over most of the screen; the
    // sentence starts the eleventh line (y 254..274 on the view's grid).
    const std::string earlier(900, ' ');
    field = desktop->focusTextField(earlier);
    field->role = platform::Role::TextArea;
    field->frame = platform::Rect{100, 40, 800, 840};
    field->grid = platform::fake::Node::TextGrid{{104, 54}, 8, 20, 90};
    desktop->shell().pressKey();
    ticks(4);
    typeInto(field, earlier + "I has a apple.");
    desktop->shell().pressKey();
    ticks(10);
    ASSERT_TRUE(awaitResult());

    auto& panel = desktop->bubble();
    ASSERT_TRUE(panel.shown);
    const double top = panel.screen.y + panel.screen.height;
    EXPECT_EQ(panel.frame.x, 104);
    EXPECT_EQ(panel.frame.y, top - 254 + 8);  // its bottom edge 8 above the line
}

// A paste the application drops (a browser whose clipboard read failed)
// is reported as a failure once the field is read back, not as applied.
TEST_F(Session, ADroppedPasteIsNotReportedAsApplied) {
    server.reply("POST", "/v1/chat/completions", 200, bothAnswer("She goes home.", "她回家。"));
    typeAndPause("She go home.");
    ASSERT_TRUE(awaitResult());
    field->ignoresWrites = true;
    desktop->shell().dropsPastes = true;
    base::OutputCapture out;
    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    ticks(1);
    EXPECT_FALSE(out.contains("已应用")) << "reported before the field was read back";
    // The hold's limit, then the write in place that the field ignores too.
    ticks(30);
    EXPECT_EQ(field->value, "She go home.");
    EXPECT_TRUE(out.contains("应用失败：该输入框未接受写入，原文未改动\n"));
    EXPECT_EQ(desktop->bubble().upper.text, "该输入框未接受写入，原文未改动")
        << "the bubble says why nothing changed";
    EXPECT_FALSE(out.contains("已应用"));
    EXPECT_FALSE(desktop->shell().keysHeld()) << "the keyboard is given back";
}

// Apply writes into the field the sentence came from, at the place it was
// read, or says in the bubble why it did not; the field the focus is in is
// never written instead.
TEST_F(Session, ApplyWritesWhereTheSentenceCameFromOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string where;  // each case's own sentence: "She go <where>."
        // What the user did between the request and the click, given the
        // sentence; returns the field the focus is in then (null: the source).
        std::function<platform::fake::NodePtr(const std::string&)> meanwhile;
        std::string source;  // the source field afterwards ("{}" the sentence, "{fixed}")
        std::string shown;   // the bubble afterwards ("" when it hid)
        std::string log;
    };
    const std::vector<Case> cases = {
        {"edited since", "home",
         [this](const std::string&) {
             typeInto(field, "She went");
             return nullptr;
         },
         "She went", "原文已改动，未写入", "应用失败：未找到原文（内容可能已变化）"},
        {"typed before it", "out",
         [this](const std::string& sentence) {
             field->value = "Well. " + sentence;
             field->selectedRange = platform::TextRange{5, 0};
             return nullptr;
         },
         "Well. {fixed}", "", "已应用"},
        {"its field closed", "away",
         [this](const std::string&) {
             field->gone = true;
             return nullptr;
         },
         "", "原文所在的输入框已关闭，未写入", "应用失败：原文所在的输入框已不存在"},
        {"focus in another application", "there",
         [this](const std::string& sentence) { return desktop->focusTextField(sentence, "Mail"); },
         "{}", "焦点已在其他应用，未写入", "应用失败：焦点已在其他应用，未写入"},
        {"focus in another field of the same application", "back",
         [this](const std::string& sentence) {
             auto other = desktop->accessibility().add(platform::Role::TextField, field->parent);
             typeInto(other, sentence);
             desktop->accessibility().focus(other);
             return other;
         },
         "{fixed}", "", "已应用"},
    };
    auto expand = [](std::string t, const std::string& sentence, const std::string& fixed) {
        if (auto at = t.find("{fixed}"); at != std::string::npos) t.replace(at, 7, fixed);
        if (auto at = t.find("{}"); at != std::string::npos) t.replace(at, 2, sentence);
        return t;
    };
    for (const auto& c : cases) {
        const std::string sentence = "She go " + c.where + ".";
        const std::string fixed = "She goes " + c.where + ".";
        server.reply("POST", "/v1/chat/completions", 200, bothAnswer(fixed, "她走了。"));
        typeAndPause(sentence);
        ASSERT_TRUE(awaitResult()) << c.name;
        const platform::fake::NodePtr focused = c.meanwhile(sentence);
        base::OutputCapture out;
        ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click()) << c.name;
        ticks(1);
        for (int i = 0; i < 80 && app->applyPending(); ++i) ticks(1);
        if (!field->gone) EXPECT_EQ(field->value, expand(c.source, sentence, fixed)) << c.name;
        if (focused)
            EXPECT_EQ(focused->value, sentence) << c.name << ": the focused field was written";
        EXPECT_TRUE(out.contains(c.log + "\n")) << c.name << "\n" << out.text();
        if (!c.shown.empty()) EXPECT_EQ(desktop->bubble().upper.text, c.shown) << c.name;
        EXPECT_FALSE(desktop->shell().keysHeld()) << c.name;
        ticks(60);  // the bubble's time runs out
    }
}

// Keys the user types while the paste is under way wait, and land after
// their own typing once the correction is in; the caret ends after them.
TEST_F(Session, KeysTypedThroughApplyLandAfterTheUsersTyping) {
    server.reply("POST", "/v1/chat/completions", 200, bothAnswer("She goes home.", "她回家。"));
    typeAndPause("She go home.");
    ASSERT_TRUE(awaitResult());
    // More typed after the sentence before the click; more during it.
    typeInto(field, "She go home. More");
    desktop->shell().pasteDelay = 3;
    bool typedDuringHold = false;
    desktop->shell().onKeysReleased = [&] { field->typeOverSelection(" words."); };
    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    for (int i = 0; i < 80 && (i == 0 || app->applyPending()); ++i) {
        ticks(1);
        if (desktop->shell().keysHeld()) {
            typedDuringHold = true;
            EXPECT_EQ(field->value.value_or("").find("words"), std::string::npos)
                << "a key got through while held";
        }
    }
    EXPECT_TRUE(typedDuringHold) << "the keys were never held";
    EXPECT_EQ(field->value, "She goes home. More words.");
    EXPECT_EQ(field->selectedRange, (platform::TextRange{26, 0}));
    desktop->shell().onKeysReleased = nullptr;
}

// An undo after Apply brings the replaced text back, and a browser selects
// it again, after selecting other things on the way: the user took the
// correction back and is not asked again. A selection of it made later on
// purpose is sent as any other.
TEST_F(Session, AnUndoneApplyIsNotSentAgainALaterSelectionIs) {
    store->modify([](config::Config& cfg) { cfg.SelectDebounceMS = 300; });
    const std::string held = "He don't like coffee.";
    const std::string before = "Start. " + held + " End. 123";
    field = desktop->focusTextField(before);
    const auto select = [&](std::int64_t at, std::int64_t length) {
        field->value = before;
        field->selectedRange = platform::TextRange{at, length};
        desktop->shell().pressKey();
        ticks(8);
    };
    const auto selectHeld = [&] { select(7, std::int64_t(held.size())); };
    const auto selectOther = [&] { select(std::int64_t(before.size()) - 3, 3); };
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("He doesn't like coffee.", "他不喜欢咖啡。"));
    selectHeld();
    ASSERT_TRUE(awaitResult());
    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    ticks(70);  // the paste, its read-back and the clipboard given back
    ASSERT_EQ(field->value, "Start. He doesn't like coffee. End. 123");
    ASSERT_EQ(server.count(), 1u);

    base::OutputCapture out;
    selectOther();  // Ctrl+Z: a selection on the way (nothing to send in it),
    selectHeld();   // then the original text, selected again
    ticks(20);
    EXPECT_EQ(server.count(), 1u) << "the undone text came back as a new request";
    EXPECT_TRUE(out.contains("[dbg] 撤销恢复的原文，不再发送"));

    selectOther();
    selectHeld();
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 2u) << "a selection made on purpose is sent";
}

// A document the application draws itself, with no text for the
// accessibility service (AbiWord): the user hears why nothing happens there,
// once for that application, not silence.
TEST_F(Session, ADocumentWithoutTextIsNamedInAHintOnce) {
    auto& ax = desktop->accessibility();
    auto application = ax.add(platform::Role::Application);
    application->title = "abiword";
    auto canvas = ax.add(platform::Role::Canvas, ax.add(platform::Role::Other, application));
    base::OutputCapture out;
    for (int round = 0; round < 2; ++round) {
        ax.focus(canvas);
        desktop->shell().pressKey();
        ticks(5);
        field = desktop->focusTextField("Some words.");
        desktop->shell().pressKey();
        ticks(5);
    }
    const std::string text = out.text();
    const std::string hint = "提示：「abiword」的文档由程序自己绘制";
    const auto first = text.find(hint);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(hint, first + 1), std::string::npos) << "said more than once";
    EXPECT_NE(text.find("跳过: 应用不暴露辅助功能信息"), std::string::npos) << text;
}

TEST_F(Session, HeldChineseSelectionIsTranslatedWithCorrectTabOnly) {
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("This is a test.", "这是一个测试"));
    field = desktop->focusTextField("这是一个测试");
    field->selectedRange = platform::TextRange{0, 6};
    desktop->shell().pressKey();
    ticks(1);
    ticks(12);  // held for the selection debounce (1 s)
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 1u);
    auto& panel = desktop->bubble();
    EXPECT_EQ(panel.upper.text, "This is a test.");
    EXPECT_EQ(panel.lower.text, "这是一个测试");
    EXPECT_EQ(app->state().lang, "zh");
    EXPECT_FALSE(bubbleButton(appkit::TagTabAnalyze)->onScreen());
    EXPECT_TRUE(bubbleButton(appkit::TagTabCorrect)->onScreen());
}

TEST_F(Session, WebSelectionApplyCopiesAndHides) {
    auto web = desktop->accessibility().add(platform::Role::WebArea);
    web->selectedTextOverride = "I has a apple.";
    desktop->accessibility().focus(web);
    desktop->shell().pressKey();
    ticks(1);
    ticks(12);
    ASSERT_TRUE(awaitResult());
    EXPECT_TRUE(app->state().web);
    base::OutputCapture out;
    bubbleButton(appkit::TagApplyRow0)->click();
    ticks(1);
    EXPECT_EQ(desktop->shell().clipboard, "I have an apple.");
    EXPECT_TRUE(out.contains("网页内容不可写回，当前结果已复制到剪贴板\n"));
    EXPECT_FALSE(desktop->bubble().shown);
}

TEST_F(Session, ClipboardTriggerHonoursSwitchAndOwnCopies) {
    desktop->shell().otherAppCopies("I has a apple.");
    ticks(6);
    EXPECT_EQ(server.count(), 0u);  // the monitor is off

    store->modify([](config::Config& c) { c.ClipboardMonitor = true; });
    ticks(6);
    EXPECT_EQ(server.count(), 0u);  // the copy made while off never fires

    desktop->shell().otherAppCopies("I has a apple.");
    ticks(6);
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 1u);
    EXPECT_TRUE(app->state().clipboard);
    EXPECT_EQ(bubbleButton(appkit::TagApplyRow0)->title, "Copy");

    base::OutputCapture out;
    bubbleButton(appkit::TagApplyRow0)->click();
    ticks(1);
    EXPECT_EQ(desktop->shell().clipboard, "I have an apple.");
    EXPECT_EQ(bubbleButton(appkit::TagApplyRow0)->title, "Copied");
    EXPECT_TRUE(desktop->bubble().shown);
    ticks(6);  // our own copy is not a trigger
    EXPECT_EQ(server.count(), 1u);
    EXPECT_TRUE(out.contains("[dbg] 剪贴板变化但读取为空（非文本或自身写入）"));
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Every way a request can start, at once: a typed sentence in a new field
// with a held selection of it, and a copy.
platform::fake::NodePtr offerEveryTrigger(Desktop& desktop, std::string_view app) {
    auto node = desktop.focusTextField("I has a apple.", app);
    node->selectedRange = platform::TextRange{0, 14};
    desktop.shell().otherAppCopies("She go to school.");
    desktop.shell().pressKey();
    return node;
}

TEST_F(Session, PauseStopsEveryTriggerReadsNoTextAndIsNotSaved) {
    store->modify([](config::Config& c) { c.ClipboardMonitor = true; });
    const std::string fileBefore = [&] {
        std::ifstream in(tmp.file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    base::OutputCapture out;
    ASSERT_TRUE(desktop->shell().chooseMenuItem("暂停检测"));
    ticks(1);
    EXPECT_TRUE(app->paused());
    const auto& item = *desktop->shell().statusItem;
    EXPECT_EQ(item.menu[0].title, "恢复检测");
    EXPECT_EQ(item.icon.pixels[(5 * 36 + 18) * 4 + 3], 102) << "the icon is dimmed";

    const int clipboardReads = desktop->shell().clipboardReads;
    field = offerEveryTrigger(*desktop, "TextEdit");
    ticks(20);
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(field->textReads, 0) << "paused, only the focus is followed";
    EXPECT_EQ(desktop->shell().clipboardReads, clipboardReads);
    EXPECT_EQ(occurrences(out.text(), "已暂停检测"), 1u);

    // Resumed: what happened during the pause stays in the past...
    ASSERT_TRUE(desktop->shell().chooseMenuItem("恢复检测"));
    ticks(20);
    EXPECT_FALSE(app->paused());
    EXPECT_EQ(item.menu[0].title, "暂停检测");
    EXPECT_EQ(item.icon.pixels[(5 * 36 + 18) * 4 + 3], 255);
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(occurrences(out.text(), "已恢复检测"), 1u);
    // ...and what happens next is checked again.
    field->value = "He go to school.";
    field->selectedRange = platform::TextRange{16, 0};
    desktop->shell().pressKey();
    ticks(10);
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 1u);

    std::ifstream in(tmp.file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), fileBefore)
        << "pausing is not a setting";
}

TEST_F(Session, ExcludedApplicationIsReadNoFurtherThanItsName) {
    store->modify([](config::Config& c) {
        c.ClipboardMonitor = true;
        c.ExcludedApps = {"KeePassXC", "gedit"};
    });
    // A name as typed by hand ("Gedit") still matches; a backend without
    // application keys looks the name up on every poll and still obeys.
    struct Case {
        const char* app;
        bool keyed;
    };
    base::OutputCapture out;
    for (const Case c : {Case{"gedit", true}, Case{"Gedit", true}, Case{"gedit", false}}) {
        SCOPED_TRACE(std::string(c.app) + (c.keyed ? " keyed" : " unkeyed"));
        const int clipboardReads = desktop->shell().clipboardReads;
        field = offerEveryTrigger(*desktop, c.app);
        field->keyedApplication = c.keyed;
        auto application = field->parent->parent;
        ticks(20);
        EXPECT_EQ(server.count(), 0u);
        EXPECT_EQ(field->textReads, 0);
        EXPECT_EQ(desktop->shell().clipboardReads, clipboardReads)
            << "a copy made there is not read";
        if (c.keyed) {
            // The name is learnt once per application, not per poll.
            EXPECT_EQ(application->titleReads, 1);
        } else {
            EXPECT_GT(application->titleReads, 5);
        }
    }

    EXPECT_EQ(occurrences(out.text(), "跳过: 已停用的应用"), 1u) << "said once, not per poll";

    // Any other application is checked as before.
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 1u);
}

TEST_F(Session, ExcludeMenuItemNamesTheApplicationLastFocusedAndSavesIt) {
    auto& shellFake = desktop->shell();
    const auto& item = *shellFake.statusItem;
    EXPECT_FALSE(item.menu[1].visible) << "no application seen yet";

    // The settings window is open with the list untouched meanwhile.
    shellFake.pressHotkey();
    ticks(1);
    ASSERT_TRUE(app->settingsWindow().IsShown());

    field = desktop->focusTextField("Draft", "gedit");
    shellFake.pressKey();
    ticks(4);
    EXPECT_EQ(item.menu[1].title, "在「gedit」中停用");
    EXPECT_TRUE(item.menu[1].visible);
    // Opening the menu may take the focus away: the item still names gedit.
    desktop->accessibility().focus(nullptr);
    ticks(4);
    base::OutputCapture out;
    ASSERT_TRUE(shellFake.chooseMenuItem("在「gedit」中停用"));
    ticks(1);
    EXPECT_TRUE(out.contains("已在「gedit」中停用检测。"));
    EXPECT_FALSE(item.menu[1].visible) << "gedit is already left alone";
    auto saved = config::Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ExcludedApps, std::vector<std::string>{"gedit"});

    desktop->widgets().findByTag(appkit::TagSettingsSave)->click();
    ticks(1);
    EXPECT_EQ(store->snapshot().ExcludedApps, std::vector<std::string>{"gedit"})
        << "a Save that did not touch the list keeps the addition";

    // Back in gedit: nothing is read or sent.
    desktop->accessibility().focus(field);
    typeInto(field, "I has a apple.");
    const int reads = field->textReads;
    shellFake.pressKey();
    ticks(20);
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(field->textReads, reads);
    EXPECT_FALSE(item.menu[1].visible);
}

TEST_F(Session, AnalyzeLoadsCachesAndDropsStaleAnswers) {
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    server.reply("POST", "/v1/chat/completions", 200, chatAnswer("主语 I 搭配 have。"));

    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    EXPECT_EQ(desktop->bubble().upper.text, "加载中…");
    EXPECT_EQ(app->state().pendingTab, "analyze");
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(desktop->bubble().upper.text, "主语 I 搭配 have。");
    EXPECT_FALSE(bubbleButton(appkit::TagApplyRow0)->onScreen());

    // Back to Correct and again to Analyze: the cached answer, no request.
    std::size_t sent = server.count();
    bubbleButton(appkit::TagTabCorrect)->click();
    ticks(1);
    EXPECT_EQ(desktop->bubble().upper.text, "I have an apple.");
    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    EXPECT_EQ(desktop->bubble().upper.text, "主语 I 搭配 have。");
    EXPECT_EQ(server.count(), sent);

    // An answer for a correction no longer shown is dropped.
    app::llmAction stale;
    stale.text = "old";
    stale.src = "Something else.";
    app->showAction(stale);
    EXPECT_EQ(desktop->bubble().upper.text, "主语 I 搭配 have。");
}

// A model's answer is cleaned as it arrives: the bubble shows, and Copy
// hands on, exactly the text without the characters nobody typed.
TEST_F(Session, ControlCharactersInAnswersAreNeitherShownNorCopied) {
    using namespace std::string_literals;
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("I have an\0 \x1b[31mapple\x1b[0m."s, "我有一个\n苹果。\u202e"));
    base::OutputCapture out;
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(desktop->bubble().upper.text, "I have an apple.");
    EXPECT_EQ(desktop->bubble().lower.text, "我有一个 苹果。");
    EXPECT_TRUE(out.contains("  -> I have an apple.\n"));

    bubbleButton(appkit::TagBubbleCopy)->click();
    ticks(1);
    EXPECT_EQ(desktop->shell().clipboard, "I have an apple.");

    // An explanation keeps its paragraphs.
    server.reply("POST", "/v1/chat/completions", 200, chatAnswer("主语 I\x1b[1m。\n\n搭配 have。"));
    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(desktop->bubble().upper.text, "主语 I。\n\n搭配 have。");
}

TEST_F(Session, AnalyzeErrorResetsTabAndStalenessGivesUpAfter15s) {
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    server.reply("POST", "/v1/chat/completions", 500, "<html>oops</html>", "text/html");
    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(desktop->bubble().upper.text, "加载失败，请重试");
    EXPECT_EQ(app->state().tabState.at("analyze"), app::tabIdle);

    // A request that never answers: after 15 s the tab is idle again.
    server.stall("POST", "/v1/chat/completions");
    bubbleButton(appkit::TagTabCorrect)->click();
    ticks(1);
    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    EXPECT_EQ(app->state().pendingTab, "analyze");
    ticks(151);
    EXPECT_EQ(app->state().pendingTab, "");
    EXPECT_EQ(app->state().tabState.at("analyze"), app::tabIdle);
    EXPECT_TRUE(app->state().hideAt.has_value());
    server.releaseStalls();
}

// After an error bubble the Correct tab has no text: none of the buttons
// that hand text on may touch the user's clipboard or field.
TEST_F(Session, CopyAndApplyWithNothingToActOnLeaveClipboardAndFieldAlone) {
    server.reply("POST", "/v1/chat/completions", 500, "<html>oops</html>", "text/html");
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    bubbleButton(appkit::TagTabAnalyze)->click();
    ticks(1);
    ASSERT_TRUE(awaitResult());
    bubbleButton(appkit::TagTabCorrect)->click();
    ticks(1);
    ASSERT_TRUE(desktop->bubble().shown);
    ASSERT_EQ(app->state().en, "");

    desktop->shell().otherAppCopies("the user's own copy");
    const std::int64_t count = desktop->shell().changeCount;
    base::OutputCapture out;
    for (int tag : {appkit::TagBubbleCopy, appkit::TagApplyRow0, appkit::TagApplyRow1}) {
        bubbleButton(tag)->click();
        ticks(1);
        EXPECT_EQ(desktop->shell().clipboard, "the user's own copy") << tag;
        EXPECT_EQ(desktop->shell().changeCount, count) << tag;
        EXPECT_TRUE(desktop->shell().pastes.empty()) << tag;
        EXPECT_EQ(field->value, "I has a apple.") << tag;
    }
    EXPECT_FALSE(out.contains("已复制到剪贴板"));
}

TEST_F(Session, ErrorsShowTheirBubbleTexts) {
    struct Case {
        base::Error err;
        const char* text;
    } cases[] = {
        {base::Error::wrap("x: ", llm::ErrInsufficientBalance()), "余额不足，请到设置中友情捐献"},
        {llm::ErrRateLimited(), "调用太频繁，请稍后重试"},
        {base::Error::wrap("llm: ", llm::ErrLoginExpired()), "登录已过期，请重新登录"},
        {base::Error("llm: 空响应"), "加载失败，请重试"},
        {base::Error::wrapping("llm: 服务错误: bad key", llm::ErrKeyRejected()),
         "API Key 无效或无权使用该模型，请在设置中检查"},
        {llm::ErrNoAPIKey(), "未设置 API Key，请在设置 → LLM 中填写"},
        {base::Error::wrapping("llm: Base URL 不是 http:// 或 https:// 地址: \"x\"",
                               llm::ErrBadBaseURL()),
         "Base URL 须以 http:// 或 https:// 开头，请在设置中修改"},
        {base::Error::wrap("llm: 请求失败: ",
                           base::Error::wrapping("Post \"u\": proxy \"ftp://p\" cannot be used",
                                                 llm::http::ErrUnusableProxy())),
         "代理地址无法使用，请在设置中修改"},
    };
    for (const auto& c : cases) {
        app::correction r;
        r.original = "I has a apple.";
        r.err = c.err;
        app->showCorrection(r);
        EXPECT_EQ(desktop->bubble().upper.text, c.text);
        EXPECT_FALSE(bubbleButton(appkit::TagApplyRow0)->onScreen());
        EXPECT_TRUE(bubbleButton(appkit::TagTabAnalyze)->onScreen());
    }
}

// Every millisecond setting far beyond any clock's range, as a hand-edited
// file may hold.
// Listening to input is refused at start (macOS: Input Monitoring not yet
// granted) and allowed later.
class MonitorLater : public Session {
  protected:
    void beforeStart() override { desktop->shell().failMonitor = true; }
};

TEST_F(MonitorLater, InputListeningStartsOnceAllowedAndIsNotAskedOnEveryTick) {
    EXPECT_FALSE(desktop->shell().monitoring);
    const int atStart = desktop->shell().monitorCalls;
    ticks(10);  // one second: no new attempt yet
    EXPECT_EQ(desktop->shell().monitorCalls, atStart);
    ticks(10);
    EXPECT_EQ(desktop->shell().monitorCalls, atStart + 1) << "tried again after two seconds";

    desktop->shell().failMonitor = false;
    ticks(20);
    EXPECT_TRUE(desktop->shell().monitoring);
    const int started = desktop->shell().monitorCalls;
    ticks(50);
    EXPECT_EQ(desktop->shell().monitorCalls, started) << "a running listener is left alone";

    // Input now fades a shown bubble, as it does for a listener started at once.
    typeAndPause("i has a apple.");
    ASSERT_TRUE(awaitResult());
    ticks(1);
    ASSERT_TRUE(desktop->bubble().shown);
    desktop->shell().pressKey();
    ticks(30);
    EXPECT_FALSE(desktop->bubble().shown);
}

class HugeTimes : public Session {
  protected:
    void tune(config::Config& c) const override {
        c.DebounceMS = c.SelectDebounceMS = c.BubbleShowMS = c.PollIdleMS =
            std::numeric_limits<std::int64_t>::max();
    }
};

// The accessibility service reports changes: the program reads when a pause
// after a reported change ends, not at intervals.
class Reported : public Session {
  protected:
    bool reportsChanges() const override { return true; }
    platform::fake::FakeAccessibility& fax() { return desktop->accessibility(); }
    void reportText() {
        fax().changes.text = true;
        fax().changes.textAt = clock.now();
    }
    void reportSelection() {
        fax().changes.selection = true;
        fax().changes.selectionAt = clock.now();
    }
    void reportFocus() { fax().changes.focus = true; }
};

TEST_F(Reported, TypingAndSelectionsAreReadWhenTheirPauseEndsAndIdleIsLeftAlone) {
    ASSERT_TRUE(app->readsOnChanges());
    field = desktop->focusTextField("");
    reportFocus();
    ticks(1);
    const int start = fax().focusLookups;

    typeInto(field, "I has a apple.");
    reportText();
    const base::Instant typed = clock.now();
    ticks(1);
    EXPECT_EQ(app->nextDeadline(clock.now()), typed + 300ms)
        << "the debounce counts from the report";
    ticks(1);
    EXPECT_EQ(fax().focusLookups, start) << "nothing is read while the user may still type";
    ticks(1);
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(nlohmann::json::parse(server.received()[0].body)["messages"][1]["content"],
              "I has a apple.");
    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    ticks(1);
    reportText();  // the application reports the write
    EXPECT_EQ(field->value, "I have an apple.");
    // Nothing is read while the application may still fetch our paste.
    for (int i = 0; i < 80 && app->applyPending(); ++i) ticks(1);
    ASSERT_FALSE(app->applyPending());

    // A held selection: one read when its hold ends, one more to send it.
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("This is a test.", "这是一个测试"));
    field->value = "这是一个测试";
    field->selectedRange = platform::TextRange{0, 6};
    ticks(1);
    reportSelection();
    ticks(12);
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 2u);
    EXPECT_EQ(app->state().lang, "zh");

    // Idle: only the slow safety read, and the loop may sleep until it.
    ticks(130);  // the bubble's time runs out
    const int idle = fax().focusLookups;
    ticks(90);
    EXPECT_EQ(fax().focusLookups - idle, 3) << "one read every 3 s";
    const auto sleep = app->nextDeadline(clock.now()) - clock.now();
    EXPECT_GT(sleep, 100ms) << "no fixed tick while nothing is pending";
    EXPECT_LE(sleep, 3s);
    EXPECT_EQ(server.count(), 2u);
}

TEST_F(Reported, TypingWithoutAPauseIsReadOnceWhenThePauseComes) {
    field = desktop->focusTextField("");
    reportFocus();
    ticks(1);
    const int start = fax().focusLookups;
    for (int i = 0; i < 80; ++i) {  // 8 s of keystrokes, 100 ms apart
        typeInto(field, std::string("I has a apple").substr(0, i % 13) + ".");
        reportText();
        ticks(1);
    }
    EXPECT_EQ(fax().focusLookups, start) << "no safety read while the reports keep coming";
    ticks(4);
    EXPECT_EQ(fax().focusLookups, start + 1);
}

// A mail or document names each paragraph apart, and the one Return made may
// be read first only after the sentence was typed into it: the change
// reported from that very element makes its text typing. An element the
// focus merely moved into, whatever it holds, is not typing.
TEST_F(Reported, AParagraphTypedBeforeItsFirstReadIsTypingOneMerelyFocusedIsNot) {
    field = desktop->focusTextField("Hello there.");
    reportFocus();
    ticks(4);
    auto identityOf = [&](const platform::fake::NodePtr& n) {
        return std::to_string(reinterpret_cast<std::uintptr_t>(n.get()));
    };
    struct Case {
        const char* what;
        bool reportedFromIt;
        std::size_t requests;
    };
    for (const Case c : {Case{"moved into", false, 0}, Case{"typed into", true, 1}}) {
        SCOPED_TRACE(c.what);
        const std::size_t before = server.count();
        field = desktop->focusTextField("I has a apple.");
        reportFocus();
        reportText();
        fax().changes.textSource = c.reportedFromIt ? identityOf(field) : "elsewhere";
        ticks(10);
        if (c.requests) ASSERT_TRUE(awaitResult());
        EXPECT_EQ(server.count() - before, c.requests);
    }
}

// Paused, or with applications left alone, the focus is polled as without
// reports; the loop must not sleep past the next poll.
TEST_F(Reported, SessionsThatPollSleepOnlyUntilTheirNextPoll) {
    struct Case {
        const char* name;
        bool paused;
        std::vector<std::string> excluded;
    } cases[] = {{"paused", true, {}}, {"with an excluded application", false, {"gedit"}}};
    field = desktop->focusTextField("Draft");
    for (const auto& c : cases) {
        app->setPaused(c.paused);
        store->modify([&c](config::Config& cfg) { cfg.ExcludedApps = c.excluded; });
        ticks(20);
        EXPECT_LE(app->nextDeadline(clock.now()) - clock.now(), 1500ms) << c.name;
        desktop->shell().pressKey();
        ticks(1);
        EXPECT_LE(app->nextDeadline(clock.now()) - clock.now(), 300ms) << c.name << ", typing";
    }
}

TEST_F(Reported, TheStatusMenuNamesTheApplicationTheFocusIsIn) {
    const auto& item = *desktop->shell().statusItem;
    field = desktop->focusTextField("Draft", "gedit");
    reportFocus();
    ticks(2);
    EXPECT_EQ(item.menu[1].title, "在「gedit」中停用");
    EXPECT_TRUE(item.menu[1].visible);
    // Opening the menu may take the focus away: the item still names gedit.
    desktop->accessibility().focus(nullptr);
    reportFocus();
    ticks(2);
    EXPECT_EQ(item.menu[1].title, "在「gedit」中停用");
}

// Text that was there before the reader took its first tail read of the
// field is not typing: what was typed during a pause, and a long document
// the reader polled whole while an application was left alone.
TEST_F(Reported, TextBeforeTheFirstTailReadIsNotTyping) {
    std::string earlier;
    while (earlier.size() < 3000) earlier += "Lines of earlier prose. ";
    struct Case {
        const char* name;
        std::string held;  // in the field when focused
        std::function<void()> meanwhile;
    } cases[] = {
        {"typed during a pause", "",
         [this] {
             app->setPaused(true);
             ticks(2);
             typeInto(field, "I has a apple.");
             reportText();
             ticks(10);
             app->setPaused(false);
         }},
        {"polled whole while an application was left alone",
         earlier + "The weather are nice today.",
         [this] {
             store->modify([](config::Config& c) { c.ExcludedApps = {"gedit"}; });
             ticks(20);
             store->modify([](config::Config& c) { c.ExcludedApps.clear(); });
         }},
    };
    for (const auto& c : cases) {
        const std::size_t sent = server.count();
        field = desktop->focusTextField(c.held);
        reportFocus();
        ticks(1);
        c.meanwhile();
        ticks(40);  // past the safety read
        const std::string typed = std::string("She go home ") + c.name + ".";
        typeInto(field, *field->value + " " + typed);
        reportText();
        ticks(4);
        ASSERT_TRUE(awaitResult()) << c.name;
        // Requests leave in order: one for the earlier text would come firs
        ASSERT_EQ(server.count(), sent + 1) << c.name;
        EXPECT_EQ(nlohmann::json::parse(server.received().back().body)["messages"][1]["content"],
                  typed)
            << c.name;
        ticks(130);  // the bubble's time runs out
    }
}

// A correction applied far back in a long document changes the value where
// the tail read does not look: the document's last sentence was not typed.
TEST_F(Reported, AWriteFarBackInALongDocumentIsNotTyping) {
    server.reply("POST", "/v1/chat/completions", 200, bothAnswer("She goes home.", "她回家。"));
    std::string earlier;
    while (earlier.size() < 3000) earlier += "Lines of earlier prose. ";
    const std::string last = "The weather are nice today.";
    field = desktop->focusTextField("She go home. " + earlier + last);
    reportFocus();
    ticks(1);
    field->selectedRange = platform::TextRange{0, 12};
    reportSelection();
    ticks(12);
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 1u);

    ASSERT_TRUE(bubbleButton(appkit::TagApplyRow0)->click());
    ticks(1);
    reportText();
    for (int i = 0; i < 80 && app->applyPending(); ++i) ticks(1);
    ASSERT_FALSE(app->applyPending());
    ASSERT_EQ(field->value, "She goes home. " + earlier + last);
    ticks(10);

    // Typing after it is the user's again. Requests leave in order: once
    // this one is answered, an echo of the write would have gone before it.
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("I have an apple.", "我有一个苹果。"));
    typeInto(field, *field->value + " I has a apple.");
    reportText();
    ticks(4);
    ASSERT_TRUE(awaitResult());
    ASSERT_EQ(server.count(), 2u) << "our own write came back as typing";
    EXPECT_EQ(nlohmann::json::parse(server.received()[1].body)["messages"][1]["content"],
              "I has a apple.");
}

TEST_F(Reported, AnApplicationWithoutReportsIsPolledUntilTheFocusMoves) {
    base::OutputCapture out;
    field = desktop->focusTextField("Draft");
    reportFocus();
    ticks(1);
    typeInto(field, "I has a apple.");  // typed, and nothing reported
    ticks(30);
    EXPECT_TRUE(out.contains("[dbg] 未收到变化通知，改为定时读取: app=\"TextEdit\"\n"));
    ticks(16);  // polled at the idle interval: seen unchanged, judged
    ASSERT_TRUE(awaitResult());
    EXPECT_EQ(server.count(), 1u);

    reportFocus();
    ticks(2);  // the new focus is read once
    const int after = fax().focusLookups;
    ticks(20);
    EXPECT_EQ(fax().focusLookups, after) << "reports are trusted again after a focus change";
}

TEST_F(HugeTimes, OversizedMillisecondSettingsStandForOneDay) {
    typeAndPause("I has a apple.");
    EXPECT_EQ(server.count(), 0u);  // the pause it waits for is a day long

    app::correction r;
    r.original = "I has a apple.";
    r.err = base::Error("llm: 空响应");
    app->showCorrection(r);
    ASSERT_TRUE(app->state().hideAt);
    EXPECT_EQ(*app->state().hideAt - clock.now(), std::chrono::hours(24));
    ticks(1, 24h + 1s);
    EXPECT_FALSE(app->state().hideAt);  // timed out after the day
}

// A back-end whose every answer is scripted, for the workers' own rules.
class ScriptedCompleter : public llm::Completer {
  public:
    explicit ScriptedCompleter(base::Error err) : err_(std::move(err)) {}
    base::Result<std::string> Analyze(const base::Context&, std::string_view) override {
        return base::fail(err_);
    }
    base::Result<llm::BothResult> Both(const base::Context&, std::string_view) override {
        return base::fail(err_);
    }

  private:
    base::Error err_;
};

TEST(Workers, SupersededRequestsVanishOtherErrorsArePosted) {
    struct Case {
        base::Error err;
        bool posted;
    } cases[] = {
        {base::Error::wrap("llm: ", llm::ErrSuperseded()), false},
        {base::Error("llm: timeout"), true},
    };
    for (const auto& c : cases) {
        app::CompleterSlot slot;
        slot.store(std::make_shared<ScriptedCompleter>(c.err));
        app::RequestQueue requests(16);
        app::ResultQueue results(16);
        app::ActionQueue actions(8), actionResults(8);
        base::Context root = base::Context::background().withCancel();
        std::thread w([&] { app::llmWorker(slot, requests, results, root); });
        std::thread aw([&] { app::llmActionWorker(slot, actions, actionResults, root); });
        app::correction r;
        r.original = "I has a apple.";
        requests.put(r);
        actions.put(app::llmAction{app::actionAnalyze, "x", "x", std::nullopt});
        auto got = results.take(c.posted ? 5s : 300ms);
        auto gotAction = actionResults.take(c.posted ? 5s : 300ms);
        EXPECT_EQ(got.has_value(), c.posted);
        EXPECT_EQ(gotAction.has_value(), c.posted);
        if (got) {
            EXPECT_EQ(got->err->message(), "llm: timeout");
        }
        requests.close();
        actions.close();
        w.join();
        aw.join();
    }
}

// A back-end that answers every sentence with the given texts.
class AnsweringCompleter : public llm::Completer {
  public:
    AnsweringCompleter(std::string english, std::string chinese)
        : english_(std::move(english)), chinese_(std::move(chinese)) {}
    base::Result<std::string> Analyze(const base::Context&, std::string_view) override {
        return std::string("analysis");
    }
    base::Result<llm::BothResult> Both(const base::Context&, std::string_view) override {
        return llm::BothResult{english_, chinese_};
    }

  private:
    std::string english_, chinese_;
};

// An answer far longer than its sentence is no correction: it comes back as
// an error, which the bubble shows as the generic failure text, with nothing
// to apply. Up to four times the sentence plus 200 bytes is still an answer.
TEST(Workers, AnAnswerFarLongerThanItsSentenceIsAnError) {
    const std::string original = "I has a apple.";  // 14 bytes: at most 4 * 14 + 200 = 256
    struct Case {
        std::string english, chinese;
        bool error;
    } cases[] = {
        {"I have an apple.", "我有一个苹果。", false},
        {std::string(256, 'a'), "我有一个苹果。", false},
        {std::string(257, 'a'), "我有一个苹果。", true},
        {std::string(200000, 'a'), "我有一个苹果。", true},
        {"I have an apple.", std::string(300, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english.size());
        app::CompleterSlot slot;
        slot.store(std::make_shared<AnsweringCompleter>(c.english, c.chinese));
        app::RequestQueue requests(16);
        app::ResultQueue results(16);
        base::Context root = base::Context::background().withCancel();
        std::thread w([&] { app::llmWorker(slot, requests, results, root); });
        app::correction r;
        r.original = original;
        requests.put(r);
        auto got = results.take(5s);
        requests.close();
        w.join();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->err.has_value(), c.error);
        if (c.error) {
            EXPECT_TRUE(got->corrected.empty());
            EXPECT_EQ(app::llmErrText(*got->err), "加载失败，请重试");
        } else {
            EXPECT_EQ(got->corrected, c.english);
        }
    }
}

TEST_F(Session, SettingsSaveSwapsBackendAndFailureKeepsTheOld) {
    auto before = app->slot().load();
    desktop->shell().pressHotkey();
    ticks(1);
    ASSERT_TRUE(app->settingsWindow().IsShown());
    base::OutputCapture out;
    desktop->widgets().findByTag(appkit::TagSettingsSave)->click();
    ticks(1);
    EXPECT_TRUE(out.contains("配置已保存并热生效: "));
    EXPECT_FALSE(app->settingsWindow().IsShown());
    auto after = app->slot().load();
    EXPECT_NE(before, after);

    store->setSaverForTesting(
        [](const config::Config&) -> base::Status { return base::fail("disk full"); });
    desktop->shell().pressHotkey();
    ticks(1);
    desktop->widgets().findByTag(appkit::TagSettingsSave)->click();
    ticks(1);
    EXPECT_TRUE(out.contains("保存失败: disk full"));
    EXPECT_EQ(app->slot().load(), after);
    EXPECT_FALSE(app->settingsWindow().IsShown());
}

TEST_F(Session, ExitAndSettingsInOneTickExits) {
    desktop->shell().chooseMenuItem("Settings");
    desktop->shell().chooseMenuItem("Exit");
    clock.advance(100ms);
    base::OutputCapture out;
    EXPECT_FALSE(app->tick());
    EXPECT_TRUE(out.contains("状态栏菜单：退出。\n"));
    EXPECT_FALSE(app->settingsWindow().IsShown());
}

TEST_F(Session, KeyPressFadesBubbleOnlyWithPointerOutside) {
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    desktop->bubble().pointerEnters();
    desktop->shell().pressKey();
    ticks(1);
    EXPECT_FALSE(app->bubble().Fading());
    desktop->bubble().pointerExits();
    ticks(1);
    EXPECT_TRUE(app->bubble().Fading());
    EXPECT_EQ(app->tickPeriod(), 50ms);
    ticks(11, 50ms);
    EXPECT_FALSE(desktop->bubble().shown);
}

TEST(Startup, TypedSessionFromStartToExit) {
    mivra::testing::FakeServer server;
    server.reply("POST", "/v1/chat/completions", 200,
                 bothAnswer("I have an apple.", "我有一个苹果。"));
    TempConfig tmp;
    config::Config c = config::Default();
    c.BaseURL = server.url("/v1");
    c.APIKey = "sk-test";
    c.DisclaimerAccepted = true;
    tmp.write(c);

    Desktop* desktop = nullptr;
    platform::fake::NodePtr field;
    int phase = 0;
    std::chrono::steady_clock::time_point focusedAt;
    app::App* running = nullptr;
    // The user, acting between the program's ticks.
    auto script = [&] {
        auto& shell = desktop->shell();
        if (phase == 0) {
            field = desktop->focusTextField("");
            shell.pressKey();
            focusedAt = std::chrono::steady_clock::now();
            phase = 4;
        } else if (phase == 4 && std::chrono::steady_clock::now() - focusedAt > 1s) {
            // Typed once the program has seen the empty field.
            field->value = "I has a apple.";
            field->selectedRange = platform::TextRange{14, 0};
            shell.pressKey();
            phase = 1;
        } else if (phase == 1 && desktop->bubble().shown) {
            desktop->widgets().findByTag(appkit::TagApplyRow0)->click();
            phase = 2;
        } else if (phase == 2 && field->value == "I have an apple." && running &&
                   !running->applyPending()) {
            // Left once the program has read its paste back.
            shell.chooseMenuItem("Exit");
            phase = 3;
        }
    };

    app::StartupEnv env;
    env.redirectLog = false;
    env.options.gateInterval = 1ms;
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        desktop = d.get();
        return d;
    };
    env.onStarted = [&](app::App& a) {
        running = &a;
        desktop->shell().onPump = script;
    };
    base::OutputCapture out;
    int status = app::runProgram({"mivra-grammar"}, env);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(phase, 3);
    EXPECT_EQ(server.count(), 1u);
    EXPECT_TRUE(out.contains("mivra-grammar 已启动："));
    // No session bus here: the agent runs alone, as it always did.
    EXPECT_TRUE(out.contains("提示：连不上 D-Bus 会话总线"));
    EXPECT_TRUE(out.contains("已应用\n"));
    EXPECT_TRUE(out.contains("状态栏菜单：退出。\n"));
}

TEST(Startup, DisclaimerDeclinedEndsWithoutSaving) {
    TempConfig tmp;
    app::StartupEnv env;
    env.redirectLog = false;
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        d->shell().dialogAnswers.push_back(false);
        return d;
    };
    base::OutputCapture out;
    EXPECT_EQ(app::runProgram({"mivra-grammar"}, env), 0);
    EXPECT_TRUE(out.contains("未同意免责声明，程序退出。"));
    config::resetPathForTesting();
    EXPECT_FALSE(config::Load()->DisclaimerAccepted);
}

TEST(Startup, UnknownOptionFailsAndConfigModeEndsOnClose) {
    TempConfig tmp;
    config::Config c = config::Default();
    c.DisclaimerAccepted = true;
    tmp.write(c);
    app::StartupEnv env;
    env.redirectLog = false;
    Desktop* desktop = nullptr;
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        desktop = d.get();
        // The user saves as soon as the window is up.
        d->shell().post([&] { desktop->widgets().findByTag(appkit::TagSettingsSave)->click(); });
        return d;
    };
    base::OutputCapture out;
    // Help is a success, a mistake a usage error; both name the program as
    // it was started.
    EXPECT_EQ(app::runProgram({"/opt/bin/mivra-grammar", "--help"}, env), 0);
    EXPECT_TRUE(out.contains("Usage: mivra-grammar [OPTIONS]")) << out.text();
    EXPECT_TRUE(out.contains("--config"));
    EXPECT_TRUE(out.contains("--settings"));
    out.clear();
    EXPECT_EQ(app::runProgram({"mivra-grammar", "--bogus"}, env), app::kUsageError);
    EXPECT_EQ(app::runProgram({"mivra-grammar", "--settings", "--config"}, env), app::kUsageError);
    EXPECT_TRUE(out.contains("--bogus")) << out.text();
    EXPECT_TRUE(out.contains("Usage: mivra-grammar")) << out.text();
    EXPECT_EQ(app::runProgram({"mivra-grammar", "--analyze"}, env), app::kUsageError);
    out.clear();
    EXPECT_EQ(app::runProgram({"mivra-grammar", "--config"}, env), 0);
    EXPECT_TRUE(out.contains("已保存: "));
    EXPECT_TRUE(out.contains("配置已更新，重新运行 mivra-grammar 生效。"));
    EXPECT_FALSE(out.contains("打开设置窗口。"));  // no hot key in this mode

    // Closing with the title-bar button ends the mode without the restart line.
    out.clear();
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        desktop = d.get();
        d->shell().post([&] { desktop->widgets().all().front()->userClose(); });
        return d;
    };
    EXPECT_EQ(app::runProgram({"mivra-grammar", "-config"}, env), 0);
    EXPECT_TRUE(out.contains("配置文件: "));
    EXPECT_FALSE(out.contains("配置已更新"));
}

namespace {

std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A backend whose desktop the test keeps, to look at it after the program
// ended.
class BorrowedDesktop final : public platform::Backend {
  public:
    explicit BorrowedDesktop(Desktop& d) : d_(d) {}
    platform::Platform platform() override { return d_.platform(); }

  private:
    Desktop& d_;
};

}  // namespace

// Later starts while an agent runs, each as its own "process" on the same
// session bus: none starts a second agent, and none but the running agent
// touches the configuration, a tray or the clipboard.
TEST(Startup, LaterStartsReachTheRunningAgentInsteadOfStartingAnother) {
    TempConfig tmp;
    config::Config c = config::Default();
    c.APIKey = "sk-test";
    c.DisclaimerAccepted = true;
    tmp.write(c);
    auto bus = std::make_shared<platform::fake::FakeSessionBus>();

    struct Case {
        std::vector<std::string> args;
        std::string says;
        bool opensSettings;  // in the running agent
    };
    const std::vector<Case> cases = {
        {{"mivra-grammar"}, "mivra-grammar 已在运行，本次不再启动。", false},
        {{"mivra-grammar", "--settings"}, "已让正在运行的 mivra-grammar 打开设置窗口。", true},
        {{"mivra-grammar", "-settings"}, "已让正在运行的 mivra-grammar 打开设置窗口。", true},
        // A settings-only window would save over the agent's settings.
        {{"mivra-grammar", "--config"}, "已在其中打开设置窗口", true},
    };

    Desktop* agentDesktop = nullptr;
    app::App* agent = nullptr;
    std::size_t next = 0;
    int waited = 0;
    base::OutputCapture out;
    auto later = [&](const Case& k) {
        SCOPED_TRACE(k.args.back());
        const std::string configBefore = fileText(tmp.file());
        std::unique_ptr<Desktop> second;
        app::StartupEnv env;
        env.redirectLog = false;
        env.makeBackend = [&](platform::ActionSink& sink) {
            second = std::make_unique<Desktop>(sink);
            second->shell().sessionBus = bus;
            second->shell().dialogAnswers.push_back(true);
            return std::make_unique<BorrowedDesktop>(*second);
        };
        out.clear();
        EXPECT_EQ(app::runProgram(k.args, env), 0);
        EXPECT_TRUE(out.contains(k.says)) << out.text();
        EXPECT_EQ(bus->owner, &agentDesktop->shell());
        EXPECT_EQ(fileText(tmp.file()), configBefore);
        EXPECT_FALSE(out.contains("配置文件: "));
        ASSERT_TRUE(second);
        const auto& shell = second->shell();
        EXPECT_EQ(shell.initCalls, 0);
        EXPECT_FALSE(shell.statusItem);
        EXPECT_EQ(shell.changeCount, 0);
        EXPECT_EQ(shell.clipboardReads, 0);
        EXPECT_TRUE(shell.dialogs.empty());
        EXPECT_TRUE(second->widgets().all().empty());
    };
    app::StartupEnv env;
    env.redirectLog = false;
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        d->shell().sessionBus = bus;
        agentDesktop = d.get();
        return d;
    };
    env.onStarted = [&](app::App& a) {
        agent = &a;
        agentDesktop->shell().onPump = [&] {
            auto& window = agent->settingsWindow();
            if (next > 0 && cases[next - 1].opensSettings && !window.IsShown() && ++waited < 50)
                return;  // the request is still on its way
            if (next > 0) {
                EXPECT_EQ(window.IsShown(), cases[next - 1].opensSettings)
                    << cases[next - 1].args.back();
                if (window.IsShown()) window.Close();
            }
            waited = 0;
            if (next == cases.size()) {
                agentDesktop->shell().chooseMenuItem("Exit");
                ++next;
            } else if (next < cases.size()) {
                later(cases[next++]);
            }
        };
    };
    EXPECT_EQ(app::runProgram({"mivra-grammar"}, env), 0);
    EXPECT_EQ(next, cases.size() + 1);
    // The name goes with the agent.
    EXPECT_EQ(bus->owner, nullptr);
}

// --settings with nobody to ask fails and says why, touching nothing; the
// settings-only window leaves the name free for an agent started later.
TEST(Startup, SettingsRequestWithoutAnAgentFailsAndConfigModeLeavesTheNameFree) {
    TempConfig tmp;
    struct Case {
        bool bus;
        std::string says;
    } cases[] = {
        {true, "mivra-grammar 未在运行（或没有应答）"},
        {false, "连不上 D-Bus 会话总线"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        app::StartupEnv env;
        env.redirectLog = false;
        auto bus = k.bus ? std::make_shared<platform::fake::FakeSessionBus>() : nullptr;
        env.makeBackend = [&](platform::ActionSink& sink) {
            auto d = std::make_unique<Desktop>(sink);
            d->shell().sessionBus = bus;
            return d;
        };
        base::OutputCapture out;
        EXPECT_EQ(app::runProgram({"mivra-grammar", "--settings"}, env), app::kNoRunningAgent);
        EXPECT_TRUE(out.contains(k.says)) << out.text();
        EXPECT_TRUE(out.contains("mivra-grammar --config"));
        EXPECT_FALSE(std::filesystem::exists(tmp.file()));
    }

    auto bus = std::make_shared<platform::fake::FakeSessionBus>();
    bool checked = false;
    app::StartupEnv env;
    env.redirectLog = false;
    Desktop* desktop = nullptr;
    env.makeBackend = [&](platform::ActionSink& sink) {
        auto d = std::make_unique<Desktop>(sink);
        desktop = d.get();
        d->shell().sessionBus = bus;
        d->shell().dialogAnswers.push_back(true);
        d->shell().post([&] {
            EXPECT_EQ(bus->owner, nullptr);
            checked = true;
            desktop->widgets().all().front()->userClose();
        });
        return d;
    };
    EXPECT_EQ(app::runProgram({"mivra-grammar", "--config"}, env), 0);
    EXPECT_TRUE(checked);
}

namespace {

// The account pane's form, filled as a user would.
void fillLoginForm(Desktop& d, const std::string& email, const std::string& password) {
    auto& all = d.widgets().all();
    std::vector<platform::fake::WidgetPtr> fields;
    for (const auto& w : all) {
        if (w->kind == WidgetKind::TextField) fields.push_back(w);
    }
    // The sign-in e-mail is the last plain field before the only secure one
    // that follows the API key field.
    platform::fake::WidgetPtr pass;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        if ((*it)->secure) {
            pass = *it;
            break;
        }
    }
    ASSERT_TRUE(pass);
    auto pos = std::find(fields.begin(), fields.end(), pass);
    ASSERT_NE(pos, fields.begin());
    (*(pos - 1))->text = email;
    pass->text = password;
}

}  // namespace

// The built-in service, signed out: the base URL is outside the table, so a
// stored refresh token is what selects the service.
class SignIn : public Session {
  protected:
    void SetUp() override {
        Session::SetUp();
        server.reply("POST", "/v1/auth/login", 200,
                     R"({"access_token":"login-access","refresh_token":"r1"})");
        server.reply("GET", "/v1/billing/balance", 200, R"({"available":1234})");
        server.reply("POST", "/v1/auth/refresh", 200,
                     R"({"access_token":"fresh-access","refresh_token":"r2"})");
        server.reply("POST", "/v1/grammar/both", 200,
                     R"({"english":"I have an apple.","chinese":"我有一个苹果。"})");
        server.reply("POST", "/v1/auth/logout", 200, "{}");
        desktop->shell().pressHotkey();
        ticks(1);
        ASSERT_TRUE(app->settingsWindow().IsShown());
    }

    void login(const std::string& email, const std::string& password) {
        fillLoginForm(*desktop, email, password);
        app->handleUIEvents(appkit::EvLogin);
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.received()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

TEST_F(SignIn, SuccessStoresTokenRebuildsAndRenewsOnFirstRequest) {
    base::OutputCapture out;
    login("me@example.com", "pw");
    ASSERT_TRUE(awaitResult());
    EXPECT_TRUE(out.contains("内置 LLM 登录成功: me@example.com\n"));
    EXPECT_EQ(store->snapshot().VelqoRefreshToken, "r1");
    EXPECT_EQ(store->snapshot().VelqoEmail, "me@example.com");
    EXPECT_FALSE(store->snapshot().VelqoDeviceID.empty());
    ASSERT_TRUE(std::dynamic_pointer_cast<llm::GrammarClient>(app->slot().load()));
    EXPECT_TRUE(app->settingsWindow().loggedIn());
    auto balance = desktop->widgets().find(WidgetKind::Label, "余额 12.34 元");
    EXPECT_TRUE(balance);

    // The next correction first renews with the stored token; the login's
    // access token is not used for it.
    typeAndPause("I has a apple.");
    ASSERT_TRUE(awaitResult());
    auto got = paths();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[got.size() - 2], "POST /v1/auth/refresh");
    EXPECT_EQ(got.back(), "POST /v1/grammar/both");
    EXPECT_EQ(server.received().back().header("Authorization"), "Bearer fresh-access");
    EXPECT_EQ(desktop->bubble().upper.text, "I have an apple.");
}

TEST_F(SignIn, RefusalShowsServiceMessageAndBalanceFailureGivesZero) {
    server.reply("POST", "/v1/auth/login", 401,
                 R"({"error":{"code":"AUTH_001","message":"密码错误"}})");
    base::OutputCapture out;
    login("me@example.com", "bad");
    ASSERT_TRUE(awaitResult());
    EXPECT_TRUE(desktop->widgets().find(WidgetKind::Label, "密码错误"));
    EXPECT_TRUE(out.contains("内置 LLM 登录: "));
    EXPECT_EQ(store->snapshot().VelqoRefreshToken, "");

    server.reply("POST", "/v1/auth/login", 200, R"({"access_token":"a","refresh_token":"r1"})");
    server.reply("GET", "/v1/billing/balance", 500, "<html>down</html>", "text/html");
    login("me@example.com", "pw");
    ASSERT_TRUE(awaitResult());
    EXPECT_TRUE(desktop->widgets().find(WidgetKind::Label, "余额 0.00 元"));
    EXPECT_TRUE(desktop->widgets().find(WidgetKind::Label, "登录成功"));
}

TEST_F(SignIn, EmptyPasswordSendsNothing) {
    login("me@example.com", "");
    EXPECT_TRUE(desktop->widgets().find(WidgetKind::Label, "请输入邮箱和密码"));
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(SignIn, SignOutTellsTheServiceOnlyWhenATokenIsHeld) {
    // Chat-completions back-end: no exchange, the stored sign-in is cleared.
    store->update([](config::Config& c) {
        c.VelqoEmail = "me@example.com";
        c.BaseURL = "https://api.deepseek.com/v1";
        c.VelqoRefreshToken = "r0";
    });
    app->rebuildCompleter();
    base::OutputCapture out;
    app->handleUIEvents(appkit::EvLogout);
    EXPECT_EQ(store->snapshot().VelqoRefreshToken, "");
    EXPECT_EQ(store->snapshot().VelqoEmail, "");
    EXPECT_TRUE(out.contains("已退出内置 LLM 登录\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.count(), 0u);

    // The built-in client holding a token: one sign-out request, not awaited.
    store->update([&](config::Config& c) {
        c.BaseURL = server.url("/v1");
        c.VelqoRefreshToken = "r1";
    });
    app->rebuildCompleter();
    auto grammar = std::dynamic_pointer_cast<llm::GrammarClient>(app->slot().load());
    ASSERT_TRUE(grammar);
    ASSERT_TRUE(grammar->Warmup(base::Context::background().withTimeout(5s)));
    app->handleUIEvents(appkit::EvLogout);
    EXPECT_TRUE(desktop->widgets().find(WidgetKind::Label, "已退出登录"));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (paths().back() != "POST /v1/auth/logout" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(paths().back(), "POST /v1/auth/logout");
    EXPECT_EQ(server.received().back().header("Authorization"), "Bearer fresh-access");
    EXPECT_EQ(store->snapshot().VelqoRefreshToken, "");
}

using mivra::testing::FakeServer;

// ---------------------------------------------------------------- --try

namespace {

// A configuration file in a private home, found by the normal search.
class TryCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mivra-try-test-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root / "home" / ".mivra-grammar");
        std::filesystem::create_directories(root / "cwd");
        std::filesystem::create_directories(root / "bin");
        config::setLocationsForTesting(config::Locations{
            (root / "bin").string(), (root / "cwd").string(), (root / "home").string()});
        config::resetPathForTesting();
    }
    void TearDown() override {
        config::setLocationsForTesting(std::nullopt);
        config::resetPathForTesting();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path file() const { return root / "home" / ".mivra-grammar" / "config.json"; }

    void writeConfig(const nlohmann::json& fields) {
        nlohmann::json j = {{"api_key", "sk-1"}, {"model", "m"}, {"disclaimer_accepted", true}};
        j.update(fields);
        std::ofstream(file()) << j.dump();
    }

    nlohmann::json savedConfig() const {
        std::ifstream in(file());
        return nlohmann::json::parse(in);
    }

    int run(const std::string& text, bool analyze = false, std::string typed = "",
            bool interactive = false) {
        std::istringstream in(typed);
        app::TryOptions o;
        o.text = text;
        o.analyze = analyze;
        o.input = &in;
        o.interactive = interactive;
        o.deadline = std::chrono::seconds(5);
        config::resetPathForTesting();
        return app::runTry(o);
    }

    std::filesystem::path root;
};

}  // namespace

TEST_F(TryCommand, PrintsTheCorrectionTranslationAndChangedWords) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200,
              chatAnswer(R"({"english":"I went home.","chinese":"我回家了。"})"));
    writeConfig({{"base_url", srv.url("/v1")}});
    base::OutputCapture out;
    EXPECT_EQ(run("I goed home."), 0);
    EXPECT_EQ(out.text(),
              "原文: I goed home.\n纠正: I went home.\n翻译: 我回家了。\n改动: “went”\n");
    auto got = srv.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-1");
}

TEST_F(TryCommand, AnalyzePrintsTheAnalysis) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200, chatAnswer("`分析结果`"));
    writeConfig({{"base_url", srv.url("/v1")}});
    base::OutputCapture out;
    EXPECT_EQ(run("I goed home.", true), 0);
    EXPECT_EQ(out.text(), "分析结果\n");
    EXPECT_EQ(nlohmann::json::parse(srv.received()[0].body)["max_tokens"], 512);
}

TEST_F(TryCommand, ModelErrorPrintsTheUserMessageAndTheFullError) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 401, R"({"error":{"message":"bad key"}})");
    writeConfig({{"base_url", srv.url("/v1")}});
    base::OutputCapture out;
    EXPECT_EQ(run("I goed home."), 1);
    EXPECT_EQ(out.text(),
              "API Key 无效或无权使用该模型，请在设置中检查\n错误: llm: 服务错误: bad key\n");
}

TEST_F(TryCommand, BuiltInServiceIsChosenByTheBackEndRule) {
    FakeServer srv;
    srv.reply("POST", "/v1/grammar/both", 402, R"({"error":{"code":"B","message":"m"}})");
    // A base URL outside the table with a stored sign-in selects the service.
    writeConfig({{"base_url", srv.url("/v1")}, {"api_key", ""}, {"velqo_refresh_token", "R1"}});
    srv.reply("POST", "/v1/auth/refresh", 200, R"({"access_token":"A1","refresh_token":"R2"})");
    base::OutputCapture out;
    EXPECT_EQ(run("I goed home."), 1);
    EXPECT_EQ(out.text(), "余额不足，请到设置中友情捐献\n错误: llm: 余额不足\n");
    auto got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].header("Authorization"), "Bearer A1");
    // The renewed refresh token and the new device identifier were saved.
    auto saved = savedConfig();
    EXPECT_EQ(saved["velqo_refresh_token"], "R2");
    EXPECT_EQ(saved["velqo_device_id"].get<std::string>().size(), 32u);
}

TEST_F(TryCommand, DisclaimerIsAskedOnATerminalAndRefusedWithoutOne) {
    FakeServer srv;
    srv.reply("POST", "/v1/chat/completions", 200,
              chatAnswer(R"({"english":"Fine.","chinese":"好。"})"));
    writeConfig({{"base_url", srv.url("/v1")}, {"disclaimer_accepted", false}});
    {
        base::OutputCapture out;
        EXPECT_EQ(run("Fine.", false, "y\n", false), 2);
        EXPECT_TRUE(out.contains("尚未同意免责声明"));
        EXPECT_EQ(savedConfig()["disclaimer_accepted"], false);
    }
    {
        base::OutputCapture out;
        EXPECT_EQ(run("Fine.", false, "n\n", true), 0);
        EXPECT_TRUE(out.contains(app::kDisclaimerMessage));
        EXPECT_TRUE(out.contains("未同意免责声明，程序退出。"));
        EXPECT_EQ(savedConfig()["disclaimer_accepted"], false);
    }
    EXPECT_EQ(srv.count(), 0u);
    {
        base::OutputCapture out;
        EXPECT_EQ(run("Fine.", false, "y\n", true), 0);
        EXPECT_TRUE(out.contains("纠正: Fine.\n"));
        EXPECT_TRUE(out.contains("改动: 无（原句正确）"));
        EXPECT_EQ(savedConfig()["disclaimer_accepted"], true);
    }
}

TEST(TryCommandLine, RecognisesBothSpellings) {
    EXPECT_TRUE(app::wantsTry({"mivra-grammar", "--try", "x"}));
    EXPECT_TRUE(app::wantsTry({"mivra-grammar", "--try=x", "--analyze"}));
    EXPECT_TRUE(app::wantsTry({"mivra-grammar", "-try", "x"}));
    EXPECT_FALSE(app::wantsTry({"mivra-grammar", "--config"}));
}
