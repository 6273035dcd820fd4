// The Linux backend against a real desktop: a private Xvfb display, session
// bus and accessibility bus, and a small GTK editor driven with xdotool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appkit/shell.hpp"
#include "appkit/ui_events.hpp"
#include "ax/ax.hpp"
#include "ax/write.hpp"
#include "base/log.hpp"
#include "desktop/fixture_client.hpp"
#include "desktop/process.hpp"
#include "desktop/session.hpp"
#include "desktop/x_client.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/text_offsets.hpp"

using namespace mivra;
using namespace mivra::platform;
using namespace mivra::platform::linux_desktop;
using namespace mivra::testing;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Offsets: AT-SPI counts characters, the program UTF-16 units.

TEST(LinuxTextOffsets, CharactersAboveTheBmpCountTwoUnits) {
    const std::string text =
        "a\xF0\x9F\x98\x80"
        "b\xC3\xA9"
        "c";  // a 😀 b é c
    struct Case {
        std::int64_t chars, units;
    } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {7, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(charsToUtf16(text, c.chars), c.units) << c.chars;
        EXPECT_EQ(utf16ToChars(text, c.units, SurrogateSide::Before), c.chars) << c.units;
    }
    // Between the two halves of 😀: before or after the character, as asked.
    EXPECT_EQ(utf16ToChars(text, 2, SurrogateSide::Before), 1);
    EXPECT_EQ(utf16ToChars(text, 2, SurrogateSide::After), 2);
    EXPECT_TRUE(hasAstral(text));
    EXPECT_FALSE(hasAstral("b\xC3\xA9 \xE4\xB8\xAD"));
}

TEST(LinuxTextOffsets, TheApplicationsUnitIsToldByItsCharacterCount) {
    const std::string emoji = "\xF0\x9F\x98\x80 I has a apple.";  // 16 characters, 17 units
    struct Case {
        const char* name;
        std::string text;
        std::int64_t count;
        std::optional<OffsetUnit> unit;
    } cases[] = {
        {"GTK, Chromium: characters", emoji, 16, OffsetUnit::CodePoints},
        {"Qt 5: UTF-16 units", emoji, 17, OffsetUnit::Utf16},
        {"no emoji: either will do", "I has a apple.", 14, std::nullopt},
        {"the text changed in between", emoji, 20, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(offsetUnit(c.text, c.count), c.unit) << c.name;
}

// ---------------------------------------------------------------------------
// Typing held keys again: what is faked for what was kept.

namespace {

constexpr int kShiftL = 50, kShiftR = 62, kCtrlL = 37, kCapsLock = 66, kKeyD = 40, kKeyE = 26;

ModifierKeys usKeyboard() {
    ModifierKeys keys;
    keys[0] = {kShiftL, kShiftR};  // Shift
    keys[1] = {kCapsLock};         // Lock
    keys[2] = {kCtrlL};            // Control
    return keys;
}

HeldKey press(int code, unsigned state = 0) { return {code, true, state}; }
HeldKey release(int code, unsigned state = 0) { return {code, false, state}; }
FakeKey down(int code) { return {code, true}; }
FakeKey up(int code) { return {code, false}; }

}  // namespace

TEST(LinuxKeyReplay, AModifierLetGoDuringTheHoldIsPressedAroundTheKeysItChanged) {
    constexpr unsigned shift = 1u << 0;
    // Shift went down before the hold, "d" was typed with it, then Shift came
    // up: its release has no press to match and is dropped.
    const std::vector<HeldKey> held = {press(kKeyD, shift), release(kKeyD, shift),
                                       release(kShiftL, shift), press(kKeyE), release(kKeyE)};
    EXPECT_EQ(PlanKeyReplay(held, usKeyboard(), 0),
              (std::vector<FakeKey>{down(kShiftL), down(kKeyD), up(kShiftL), up(kKeyD), down(kKeyE),
                                    up(kKeyE)}));
    // Still held when the keys are typed: it is in effect already.
    EXPECT_EQ(PlanKeyReplay({press(kKeyD, shift), release(kKeyD, shift)}, usKeyboard(), shift),
              (std::vector<FakeKey>{down(kKeyD), up(kKeyD)}));
    // Pressed during the hold (the right one): typed as it was, nothing added.
    EXPECT_EQ(PlanKeyReplay({press(kShiftR), press(kKeyD, shift), release(kKeyD, shift),
                             release(kShiftR, shift)},
                            usKeyboard(), 0),
              (std::vector<FakeKey>{down(kShiftR), down(kKeyD), up(kKeyD), up(kShiftR)}));
}

TEST(LinuxKeyReplay, NothingIsLeftDownAndLocksAreNotPressed) {
    constexpr unsigned lock = 1u << 1, numLock = 1u << 4, control = 1u << 2;
    // Auto repeat of a key still down when the hold ended, under Caps Lock
    // and Num Lock, with Control held since before the hold: the repeats
    // stay, one release ends them, no lock key and no Control is faked.
    const std::vector<HeldKey> held = {press(kKeyE, lock | numLock | control),
                                       press(kKeyE, lock | numLock | control),
                                       press(kCtrlL, lock | numLock | control)};
    EXPECT_EQ(
        PlanKeyReplay(held, usKeyboard(), lock | numLock | control),
        (std::vector<FakeKey>{down(kKeyE), down(kKeyE), down(kCtrlL), up(kCtrlL), up(kKeyE)}));
}

// ---------------------------------------------------------------------------
// Desktop harness.

namespace {

DesktopSession* gSession = nullptr;
appkit::UiEventMask* gEvents = nullptr;
LinuxDesktop* gDesktop = nullptr;
appkit::ShellServices* gServices = nullptr;

int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(args, 10s);
}

// Stops what the tests started, in reverse order, once every test ran.
class DesktopTeardown : public ::testing::Environment {
  public:
    void TearDown() override {
        delete gServices;
        gServices = nullptr;
        delete gDesktop;
        gDesktop = nullptr;
        delete gEvents;
        gEvents = nullptr;
        if (gSession) gSession->stop();
        delete gSession;
        gSession = nullptr;
    }
};

[[maybe_unused]] auto* const gTeardown = ::testing::AddGlobalTestEnvironment(new DesktopTeardown());

class LinuxDesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (gDesktop) return;
        gSession = new DesktopSession();
        if (!gSession->start()) {
            FAIL() << gSession->error();
            return;
        }
        gEvents = new appkit::UiEventMask();
        gDesktop = new LinuxDesktop(*gEvents);
        gServices = new appkit::ShellServices(gDesktop->shell(), *gEvents);
        ASSERT_TRUE(gServices->InitApplication());
    }

    void SetUp() override {
        ASSERT_NE(gDesktop, nullptr) << "no desktop";
        ASSERT_TRUE(editor_.start(MIVRA_FIXTURE_EDITOR)) << "the fixture editor did not start";
        gEvents->Poll();
    }
    void TearDown() override {
        editor_.stop();
        // Let the accessibility service notice the editor is gone.
        pumpFor(100ms);
    }

    Shell& shell() { return gDesktop->shell(); }
    appkit::ShellServices& services() { return *gServices; }
    AtspiAccessibility& a11y() { return gDesktop->accessibility(); }

    // One main-loop tick: what the agent's loop does before looking around.
    void tick() { services().PumpStep(); }
    void pumpFor(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) tick();
    }
    // Ticks until `done` holds; AT-SPI events and X events are asynchronous,
    // so every check waits generously instead of assuming an order.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            tick();
            if (done()) return true;
        }
        return done();
    }

    // The focused element once it is the named widget with this value.
    std::unique_ptr<Element> focusedWith(const std::string& value) {
        std::unique_ptr<Element> found;
        pumpUntil([&] {
            found = a11y().focusedElement();
            return found && found->value() == value;
        });
        return found;
    }

    void focus(const std::string& widget) { ASSERT_EQ(editor_.command("focus " + widget), "ok"); }
    void set(const std::string& widget, const std::string& text) {
        ASSERT_EQ(editor_.command("set " + widget + " " + text), "ok");
    }

    FixtureEditor editor_;
};

const std::string kSentence = "I has a apple.";

}  // namespace

TEST_F(LinuxDesktopTest, TypedSentenceAndSelectionAreReadFromTheFocusedEntry) {
    focus("entry");
    ASSERT_TRUE(pumpUntil([&] { return a11y().focusedElement() != nullptr; }));
    ASSERT_EQ(xdotool({"type", "--delay", "20", kSentence}), 0);
    ax::LightSnapshot light;
    ASSERT_TRUE(pumpUntil([&] {
        light = ax::ReadFocusedLight(a11y());
        return light.text == kSentence;
    })) << light.text;
    EXPECT_EQ(light.reason, ax::SkipReason::None);
    EXPECT_EQ(light.selection, "");
    EXPECT_FALSE(light.web);
    EXPECT_EQ(a11y().focusedElement()->role(), Role::TextField);
    EXPECT_EQ(ax::ReadFocusedContext(a11y()).selection, (ax::Range{true, 14, 0}));  // the caret

    // Select «apple»: before the full stop, then five characters leftwards.
    ASSERT_EQ(xdotool({"key", "Left", "shift+Left", "shift+Left", "shift+Left", "shift+Left",
                       "shift+Left"}),
              0);
    ASSERT_TRUE(pumpUntil([&] {
        light = ax::ReadFocusedLight(a11y());
        return light.selection == "apple";
    })) << light.selection;
    EXPECT_EQ(light.text, kSentence);

    ax::ContextSnapshot context = ax::ReadFocusedContext(a11y());
    EXPECT_EQ(context.selection, (ax::Range{true, 8, 5}));
    EXPECT_FALSE(context.app.empty());  // the application element's name
    EXPECT_GT(context.frame.W, 0);
    EXPECT_GT(context.frame.H, 0);
    EXPECT_GE(context.frame.X, 0);
    EXPECT_LT(context.frame.Y, 800);
    EXPECT_FALSE(context.web);
}

TEST_F(LinuxDesktopTest, PasswordEntryReadsAsSecureWithNothingLeaked) {
    set("password", "hunter2 secret");
    focus("password");
    ax::LightSnapshot light;
    ASSERT_TRUE(pumpUntil([&] {
        light = ax::ReadFocusedLight(a11y());
        return light.reason == ax::SkipReason::Secure;
    }));
    EXPECT_EQ(light.text, "");
    EXPECT_EQ(light.selection, "");
    EXPECT_EQ(light.role, "");
    auto el = a11y().focusedElement();
    ASSERT_TRUE(el);
    EXPECT_EQ(el->subrole(), Role::SecureTextField);
    EXPECT_FALSE(el->value().has_value());
    EXPECT_FALSE(el->selectedText().has_value());
}

TEST_F(LinuxDesktopTest, TextViewIsATextAreaAndRangesCountUtf16Units) {
    // 😀 is one character for AT-SPI and two units for the program.
    const std::string text = "x\xF0\x9F\x98\x80 line one\nI has a apple.";
    set("view", "x\xF0\x9F\x98\x80 line one\\nI has a apple.");
    focus("view");
    auto el = focusedWith(text);
    ASSERT_TRUE(el);
    EXPECT_EQ(el->role(), Role::TextArea);

    // Select «apple» by UTF-16 units; the editor sees characters.
    const std::int64_t loc = 21;  // "x" + 2 units + " line one\n" (10) + "I has a " (8)
    ASSERT_TRUE(el->setSelectedRange({loc, 5}));
    ASSERT_TRUE(pumpUntil([&] { return editor_.selection("view") == "selection 20 25"; }))
        << editor_.selection("view");
    EXPECT_EQ(ax::ReadFocusedLight(a11y()).selection, "apple");
    EXPECT_EQ(ax::ReadFocusedContext(a11y()).selection, (ax::Range{true, loc, 5}));
}

TEST_F(LinuxDesktopTest, TextBoundsOfAUtf16RangeAreWhereGtkDrewIt) {
    // 😀 is one character for AT-SPI and two units for the program, so a
    // unit/character mix-up shifts the box by a character.
    const std::string text = "x\xF0\x9F\x98\x80 line one\nI has a apple.";
    set("view", "x\xF0\x9F\x98\x80 line one\\nI has a apple.");
    focus("view");
    auto el = focusedWith(text);
    ASSERT_TRUE(el);
    const std::int64_t start = 13, length = 14;  // "I has a apple." in units
    ASSERT_TRUE(el->setSelectedRange({start + length, 0}));
    ASSERT_TRUE(pumpUntil([&] { return editor_.selection("view") == "selection 26 26"; }))
        << editor_.selection("view");

    // GTK's own layout of the second line, from its start to the caret.
    int x = 0, y = 0, w = 0, h = 0;
    const std::string line = editor_.command("caret-line view");
    ASSERT_EQ(std::sscanf(line.c_str(), "rect %d %d %d %d", &x, &y, &w, &h), 4) << line;

    const auto box = el->textBounds({start, length});
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->x, x, 2);
    EXPECT_NEAR(box->y, y, 2);
    EXPECT_NEAR(box->width, w, 2);
    EXPECT_NEAR(box->height, h, 2);

    // The caret's box is the character before it: the full stop.
    const auto caret = el->textBounds({start + length, 0});
    ASSERT_TRUE(caret);
    EXPECT_NEAR(caret->x + caret->width, x + w, 2);
    EXPECT_NEAR(caret->y, y, 2);

    // And the trigger's read carries it, inside the view's frame.
    const auto ctx = ax::ReadFocusedContext(a11y(), ax::Range{true, start, length});
    EXPECT_NEAR(ctx.text.X, x, 2);
    EXPECT_NEAR(ctx.text.Y, y, 2);
}

TEST_F(LinuxDesktopTest, TheSentenceAtTheCaretIsWrittenAtItsRangeAfterAnEmoji) {
    const std::string before = "\xF0\x9F\x98\x80 Note. " + kSentence + " Bye";
    set("entry", before);
    focus("entry");
    ASSERT_TRUE(focusedWith(before));
    auto element = a11y().focusedElement();
    ASSERT_TRUE(element);
    // GTK counts characters: 😀 is one, and the caret goes after the sentence.
    ASSERT_TRUE(element->selectAt(22, 22));
    const ax::TailSnapshot snap = ax::ReadFocusedTail(a11y(), 64, false);
    ASSERT_TRUE(snap.caret);
    EXPECT_EQ(snap.caret->caret, 22);
    const auto at = ax::SentenceAtCaret(*snap.caret);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->text, kSentence);
    EXPECT_EQ(std::pair(at->from, at->to), (std::pair<std::int64_t, std::int64_t>{8, 22}));

    const auto change = ax::PlanChange(*element, kSentence, "I have an apple.", at->from, at->to);
    ASSERT_TRUE(change);
    ASSERT_TRUE(ax::WriteChange(*element, *change, element->textLength().value_or(0), kSentence,
                                ax::kWriteSettle));
    const std::string after = "\xF0\x9F\x98\x80 Note. I have an apple. Bye";
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("entry") == after; })) << editor_.text("entry");
    const std::int64_t caret = ax::MapCaret(22, *change);
    ASSERT_TRUE(element->selectAt(caret, caret));
    EXPECT_EQ(editor_.selection("entry"), "selection 24 24");
    // The program's UTF-16 view of the same caret: 😀 is two units there.
    EXPECT_EQ(ax::ReadFocusedContext(a11y()).selection, (ax::Range{true, 25, 0}));
}

TEST_F(LinuxDesktopTest, RangeEditRewritesOnlyTheRememberedCopyAfterAnEmoji) {
    // The second copy stays as it is, and the emoji shifts nothing.
    const std::string before = "\xF0\x9F\x98\x80 Intro. " + kSentence + " Outro: " + kSentence;
    set("view", before);
    focus("view");
    ASSERT_TRUE(focusedWith(before));
    editor_.command("edits view");
    auto element = a11y().focusedElement();
    ASSERT_TRUE(element);
    // The first copy: 😀 (1 character) and " Intro. " (8).
    const auto change = ax::PlanChange(*element, kSentence, "I have an apple.", 9, 23);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->from, 9);
    ASSERT_TRUE(ax::WriteChange(*element, *change, element->textLength().value_or(0), kSentence,
                                ax::kWriteSettle));
    const std::string after = "\xF0\x9F\x98\x80 Intro. I have an apple. Outro: " + kSentence;
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("view") == after; })) << editor_.text("view");
    // Only the changed words are replaced ("s a" by "ve an"), nothing else
    // is touched: that is all an editor's undo history gets to record.
    EXPECT_EQ(editor_.command("edits view"), "edits -13:16;+13:ve an;");
}

TEST_F(LinuxDesktopTest, AFieldThatTakesNoEditIsLeftAsItWas) {
    set("entry", "Hello. " + kSentence);
    ASSERT_EQ(editor_.command("editable entry off"), "ok");
    focus("entry");
    ASSERT_TRUE(focusedWith("Hello. " + kSentence));
    auto element = a11y().focusedElement();
    ASSERT_TRUE(element);
    const auto change = ax::PlanChange(*element, kSentence, "I have an apple.", 7, 21);
    ASSERT_TRUE(change);
    EXPECT_FALSE(ax::WriteChange(*element, *change, 21, kSentence, ax::kWriteSettle));
    EXPECT_EQ(editor_.text("entry"), "Hello. " + kSentence);
    // The words a paste would go over can still be selected.
    ASSERT_TRUE(element->selectAt(change->partFrom, change->partTo));
    EXPECT_EQ(editor_.selection("entry"), "selection 11 14");
}

TEST_F(LinuxDesktopTest, FocusAlreadyInAFieldIsFoundWithoutAFocusEvent) {
    set("entry", kSentence);
    focus("entry");
    ASSERT_TRUE(focusedWith(kSentence));
    // A second reader that never saw the focus event must search for it.
    AtspiAccessibility fresh(&gDesktop->session());
    ax::LightSnapshot light;
    ASSERT_TRUE(pumpUntil([&] {
        light = ax::ReadFocusedLight(fresh);
        return light.reason == ax::SkipReason::None;
    }));
    EXPECT_EQ(light.text, kSentence);
}

TEST_F(LinuxDesktopTest, AContainerClaimingTheFocusDoesNotHideTheFocusedText) {
    set("entry", kSentence);
    focus("entry");
    ASSERT_TRUE(focusedWith(kSentence));
    // The window claims the focus as well, as Qt's windows and tabs do
    // after a restart and LibreOffice's document panel does: the last focus
    // event names an object that is no text input and stays focused, while
    // the entry inside it still has the focus.
    ASSERT_EQ(editor_.command("claim-focus window"), "ok");
    pumpFor(500ms);
    ax::LightSnapshot light;
    EXPECT_TRUE(pumpUntil([&] {
        light = ax::ReadFocusedLight(a11y());
        return light.reason == ax::SkipReason::None;
    })) << "still skipped: "
        << ax::String(light.reason);
    EXPECT_EQ(light.text, kSentence);
}

TEST_F(LinuxDesktopTest, AHungApplicationCostsBoundedWaitsNotAFreeze) {
    set("entry", kSentence);
    focus("entry");
    ASSERT_TRUE(focusedWith(kSentence));
    auto element = a11y().focusedElement();
    ASSERT_TRUE(element);
    ASSERT_EQ(kill(editor_.pid(), SIGSTOP), 0);
    // Every call into the stopped editor times out; the reads give up and
    // report nothing usable instead of waiting for it.
    ax::LightSnapshot light = ax::ReadFocusedLight(a11y());
    EXPECT_EQ(light.text, "");
    EXPECT_NE(light.reason, ax::SkipReason::None);
    EXPECT_FALSE(ax::PlanChange(*element, kSentence, "I have an apple.", 0, 14));
    ASSERT_EQ(kill(editor_.pid(), SIGCONT), 0);
    // Once it answers again, so do the reads.
    EXPECT_TRUE(pumpUntil([&] { return ax::ReadFocusedLight(a11y()).text == kSentence; }));
}

TEST_F(LinuxDesktopTest, ClipboardCountsOtherCopiesAndIgnoresOurOwn) {
    std::int64_t start = services().ClipboardChangeCount();
    ASSERT_GE(start, 0);
    ASSERT_EQ(editor_.command("copy copied in the editor"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return services().ClipboardChangeCount() > start; }));
    EXPECT_EQ(services().ClipboardString(), "copied in the editor");

    // Our own copy moves the count as well but never reads as news.
    std::int64_t mid = services().ClipboardChangeCount();
    services().CopyToPasteboard("ours \xE4\xB8\xAD");
    ASSERT_TRUE(pumpUntil([&] { return services().ClipboardChangeCount() > mid; }));
    EXPECT_EQ(services().ClipboardString(), "");
    EXPECT_EQ(shell().readClipboard().text, "ours \xE4\xB8\xAD");

    // A password manager's secret is reported as concealed and never read.
    ASSERT_EQ(editor_.command("copy-secret s3cret"), "ok");
    ClipboardText secret;
    ASSERT_TRUE(pumpUntil([&] {
        secret = shell().readClipboard();
        return secret.concealed;
    }));
    EXPECT_FALSE(secret.text.has_value());
    EXPECT_EQ(services().ClipboardString(), "");

    // An owner too slow to say whether the item is a secret: skipped all the
    // same, its text never requested.
    std::int64_t before = services().ClipboardChangeCount();
    ASSERT_EQ(editor_.command("copy-secret-slow s3cret-slow"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return services().ClipboardChangeCount() > before; }));
    secret = shell().readClipboard();
    EXPECT_TRUE(secret.concealed);
    EXPECT_FALSE(secret.text.has_value()) << *secret.text;
    pumpFor(1500ms);  // let the editor finish its late answer

    // Cleared: no text at all.
    ASSERT_TRUE(shell().clearClipboard());
    EXPECT_FALSE(shell().readClipboard().text.has_value());
}

TEST_F(LinuxDesktopTest, TheWindowManagersOwnTakeOfTheClipboardIsSkippedWhenAsked) {
    // A compositor's X window manager takes the clipboard to mirror a
    // Wayland copy, with another window than the one it names on the root
    // but made by the same client.
    auto wm = XClient::open();
    auto app = XClient::open();
    ASSERT_TRUE(wm && app);
    wm->nameAsWindowManager(true);
    auto watcher = X11Connection::open();
    ASSERT_TRUE(watcher && watcher->watchClipboard());
    // How many times `who`'s take of the clipboard is counted. The
    // application's take right after it is always counted and marks when
    // the first take has been seen (or skipped).
    auto counted = [&](XClient& who, std::int64_t expected) {
        const std::int64_t before = watcher->clipboardChanges();
        who.takeClipboard();
        app->takeClipboard();
        pumpUntil([&] { return watcher->clipboardChanges() - before >= expected + 1; }, 5s);
        pumpFor(100ms);
        return watcher->clipboardChanges() - before - 1;
    };
    EXPECT_EQ(counted(*wm, 1), 1) << "counted until asked";
    watcher->skipWindowManagerClipboard();
    EXPECT_EQ(counted(*wm, 0), 0) << "the window manager's mirror";
    EXPECT_EQ(counted(*app, 1), 1) << "an application's copy";
    wm->nameAsWindowManager(false);
    EXPECT_EQ(counted(*wm, 1), 1) << "no window manager named: nothing to tell it by";
}

// Text reports come from the application the focus is in, never from a
// busy one beside it (a log window, a chat): those would wake the agent for
// nothing. They follow the focus to the other application.
TEST_F(LinuxDesktopTest, OnlyTheFocusedApplicationsTextReportsArrive) {
    // A reader of its own, so that the suite's shared one keeps not
    // watching changes for the other tests.
    struct Layer : SessionLayer {
        std::string_view name() const override { return "test"; }
        Placement placementFor(std::int64_t, bool) override { return {}; }
        Rect fallbackAnchor() override { return {}; }
        std::optional<Point> pointer() override { return std::nullopt; }
        bool registerHotkey(std::function<void()>) override { return false; }
        bool startInputMonitor() override { return false; }
        bool consumeInputActivity() override { return false; }
        bool postPaste() override { return false; }
    } layer;
    AtspiAccessibility reader(&layer);
    FixtureEditor neighbour;
    ASSERT_TRUE(neighbour.start(MIVRA_FIXTURE_EDITOR));
    ASSERT_TRUE(reader.watchChanges());
    auto focusedIn = [&](const std::string& value) {
        return pumpUntil([&] {
            auto e = reader.focusedElement();
            return e && e->value() == value;
        });
    };
    auto reported = [&](std::chrono::milliseconds within) {
        bool text = false;
        pumpUntil([&] { return (text = reader.takeChanges().text); }, within);
        return text;
    };
    ASSERT_EQ(neighbour.command("set view the neighbour's log"), "ok");
    set("view", "Typed here.");
    focus("view");
    ASSERT_TRUE(focusedIn("Typed here."));
    pumpFor(300ms);
    reader.takeChanges();

    ASSERT_EQ(neighbour.command("chatter view 20"), "ok");
    EXPECT_FALSE(reported(1500ms)) << "the unfocused window's lines were reported";
    set("view", "Typed here, and more.");
    EXPECT_TRUE(reported(5s)) << "the focused view's change was not reported";

    // The focus moves to the neighbour: its reports count, ours no longer.
    ASSERT_EQ(neighbour.command("chatter view 0"), "ok");
    ASSERT_EQ(neighbour.command("set view Now typed over there."), "ok");
    ASSERT_EQ(neighbour.command("focus view"), "ok");
    ASSERT_TRUE(focusedIn("Now typed over there."));
    pumpFor(300ms);
    reader.takeChanges();
    set("view", "Changed while unfocused.");
    EXPECT_FALSE(reported(1500ms)) << "the window left behind was reported";
    ASSERT_EQ(neighbour.command("set view Now typed over there, still."), "ok");
    EXPECT_TRUE(reported(5s)) << "the newly focused view's change was not reported";
    neighbour.stop();
}

TEST_F(LinuxDesktopTest, InAWaylandSessionTypingReachesTheLayerWhateverTheReadingMode) {
    // Keys typed into a Wayland client reach no X client: the application's
    // text reports are the session's only sign of typing, also for a reader
    // that polls (and so never asks to watch changes).
    struct Layer : SessionLayer {
        bool isWayland = false;
        int typed = 0;
        std::string_view name() const override { return "test"; }
        bool wayland() const override { return isWayland; }
        Placement placementFor(std::int64_t, bool) override { return {}; }
        Rect fallbackAnchor() override { return {}; }
        std::optional<Point> pointer() override { return std::nullopt; }
        bool registerHotkey(std::function<void()>) override { return false; }
        bool startInputMonitor() override { return false; }
        bool consumeInputActivity() override { return false; }
        void noteTypingSeen() override { ++typed; }
        bool postPaste() override { return false; }
    } wayland, x11;
    wayland.isWayland = true;
    AtspiAccessibility waylandReader(&wayland), x11Reader(&x11);
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(pumpUntil([&] { return a11y().focusedElement() != nullptr; }));
    ASSERT_EQ(xdotool({"type", "--delay", "20", "Hi."}), 0);
    EXPECT_TRUE(pumpUntil([&] { return wayland.typed > 0; })) << "no typing reported";
    EXPECT_EQ(x11.typed, 0) << "an X11 session sees the keys themselves";
}

TEST_F(LinuxDesktopTest, PasteKeystrokeLandsInTheFocusedEntry) {
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    services().PasteText("I have an apple.");
    // The editor asks us for the text: keep serving it while waiting.
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "I have an apple."; }))
        << editor_.text("entry");
    EXPECT_EQ(editor_.command("paste-count"), "pastes 1");
}

TEST_F(LinuxDesktopTest, KeysTypedWhileHeldArriveAfterThePasteInTheirOrder) {
    set("entry", kSentence);
    focus("entry");
    auto field = focusedWith(kSentence);
    ASSERT_TRUE(field);
    ASSERT_TRUE(shell().holdKeys());
    ASSERT_EQ(xdotool({"type", "--delay", "20", "abc Def"}), 0);
    pumpFor(300ms);
    EXPECT_EQ(editor_.text("entry"), kSentence) << "a key got through the hold";
    // The application keeps its focus: the field is still found and its
    // selection set over accessibility is what the paste replaces.
    auto held = a11y().focusedElement();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value(), kSentence);
    ASSERT_TRUE(held->setSelectedRange({2, 5}));  // «has a»
    ASSERT_TRUE(shell().writeClipboard("have an"));
    shell().postPasteKeystroke();
    // The editor fetches the paste from this process, which keeps serving it.
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("entry") == "I have an apple."; }))
        << editor_.text("entry");
    pumpFor(200ms);
    EXPECT_EQ(editor_.text("entry"), "I have an apple.") << "a key got through the paste";
    ASSERT_TRUE(held->setSelectedRange({16, 0}));

    shell().releaseKeys();
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "I have an apple.abc Def"; }))
        << editor_.text("entry");
    shell().releaseKeys();  // a second release types nothing more
    ASSERT_EQ(xdotool({"type", "--delay", "20", "!"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "I have an apple.abc Def!"; }))
        << editor_.text("entry");
    EXPECT_EQ(editor_.command("paste-count"), "pastes 1");
}

TEST_F(LinuxDesktopTest, AShiftFromBeforeTheHoldStillCapitalisesAndNothingStaysDown) {
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    // Down before the hold, up during it: the key typed with it is a capital.
    ASSERT_EQ(xdotool({"keydown", "shift"}), 0);
    ASSERT_TRUE(shell().holdKeys());
    ASSERT_EQ(xdotool({"key", "d"}), 0);
    ASSERT_EQ(xdotool({"keyup", "shift"}), 0);
    pumpFor(100ms);
    shell().releaseKeys();
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("entry") == "D"; })) << editor_.text("entry");

    // Pressed during the hold and still down when it ends: the keys wait
    // for it to come up, and then no Shift is left down.
    ASSERT_TRUE(shell().holdKeys());
    ASSERT_EQ(xdotool({"keydown", "shift"}), 0);
    ASSERT_EQ(xdotool({"key", "e"}), 0);
    pumpFor(100ms);
    shell().releaseKeys();
    pumpFor(300ms);
    EXPECT_EQ(editor_.text("entry"), "D");
    ASSERT_EQ(xdotool({"keyup", "shift"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("entry") == "DE"; })) << editor_.text("entry");
    ASSERT_EQ(xdotool({"type", "--delay", "20", "f"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "DEf"; })) << editor_.text("entry");
}

TEST_F(LinuxDesktopTest, CapsLockPressedDuringTheHoldStaysOn) {
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    ASSERT_TRUE(shell().holdKeys());
    ASSERT_EQ(xdotool({"key", "Caps_Lock"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "20", "ab"}), 0);
    pumpFor(100ms);
    shell().releaseKeys();
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "AB"; })) << editor_.text("entry");
    EXPECT_EQ(xdotool({"key", "c"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "ABC"; })) << editor_.text("entry");
    // The lock is the display's: off again for whatever runs next on it.
    EXPECT_EQ(xdotool({"key", "Caps_Lock"}), 0);
}

TEST_F(LinuxDesktopTest, AHoldNeverReleasedEndsByItself) {
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    ASSERT_TRUE(shell().holdKeys());
    EXPECT_TRUE(shell().holdKeys()) << "holding twice is holding";
    ASSERT_EQ(xdotool({"type", "--delay", "20", "x"}), 0);
    pumpFor(500ms);
    EXPECT_EQ(editor_.text("entry"), "");
    ASSERT_TRUE(pumpUntil([&] { return editor_.text("entry") == "x"; }, 10s))
        << "the keyboard was never let go";
    ASSERT_EQ(xdotool({"type", "--delay", "20", "y"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "xy"; })) << editor_.text("entry");
    shell().releaseKeys();
    pumpFor(100ms);
    EXPECT_EQ(editor_.text("entry"), "xy");
}

TEST_F(LinuxDesktopTest, NoHoldWhileAnotherClientHasTheKeyboard) {
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    auto other = X11Connection::open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->holdKeys());
    EXPECT_FALSE(shell().holdKeys());
    shell().releaseKeys();  // nothing to let go
    other->releaseKeys();
    ASSERT_TRUE(pumpUntil([&] { return !other->keysHeld(); }));
    // The keyboard is free again.
    ASSERT_TRUE(shell().holdKeys());
    shell().releaseKeys();
    ASSERT_EQ(xdotool({"type", "--delay", "20", "z"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return editor_.text("entry") == "z"; })) << editor_.text("entry");
}

TEST_F(LinuxDesktopTest, ThePasteGivesBackEveryFormTheClipboardHeld) {
    ASSERT_EQ(editor_.command("copy-image their words"), "ok");
    set("entry", "");
    focus("entry");
    ASSERT_TRUE(focusedWith(""));
    ASSERT_TRUE(pumpUntil([&] { return shell().readClipboard().text == "their words"; }));

    services().PasteText("I have an apple.");
    // The editor fetches the paste from us; then the clipboard goes back.
    EXPECT_TRUE(pumpUntil([&] {
        services().GiveClipboardBack(std::chrono::steady_clock::now());
        return editor_.text("entry") == "I have an apple." && !services().HoldsUsersClipboard();
    })) << editor_.text("entry");

    ASSERT_EQ(editor_.command("fetch-clipboard"), "ok");
    std::string fetched;
    ASSERT_TRUE(pumpUntil([&] {
        fetched = editor_.command("fetched");
        return fetched != "fetched pending";
    }));
    EXPECT_EQ(fetched, "fetched UTF8_STRING image/png png=89504e470d0a1a0a0000000d");
    EXPECT_EQ(shell().readClipboard().text, "their words");
    EXPECT_EQ(services().ClipboardString(), "") << "the restore is not a new copy";
}

TEST_F(LinuxDesktopTest, HotkeyRaisesItsBitAndAHeldKeyIsRefusedSafely) {
    ASSERT_TRUE(services().RegisterHotkey());
    EXPECT_EQ(services().HotkeyName(), "Ctrl+Shift+,");
    focus("entry");
    pumpFor(100ms);
    ASSERT_EQ(xdotool({"key", "ctrl+shift+comma"}), 0);
    std::uint32_t bits = 0;
    EXPECT_TRUE(pumpUntil([&] {
        bits |= services().PollEvents();
        return (bits & appkit::EvHotkey) != 0;
    }));
    // The grab keeps the key from the editor.
    EXPECT_EQ(editor_.text("entry"), "");

    // Another client grabbing the same key gets BadAccess; that must be a
    // plain failure, not the end of the process.
    auto other = X11Connection::open();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->grabHotkey([] {}));
    pumpFor(50ms);
}

TEST_F(LinuxDesktopTest, KeyAndButtonPressesRaiseActivityButModifiersAndMovesDoNot) {
    ASSERT_TRUE(services().InitInputMonitor());
    focus("entry");
    pumpFor(200ms);
    services().ConsumeInputActivity();

    ASSERT_EQ(xdotool({"key", "shift"}), 0);
    ASSERT_EQ(xdotool({"mousemove", "300", "300"}), 0);
    pumpFor(300ms);
    EXPECT_FALSE(services().ConsumeInputActivity());

    ASSERT_EQ(xdotool({"key", "a"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return services().ConsumeInputActivity(); }));
    EXPECT_FALSE(services().ConsumeInputActivity());  // consumed

    ASSERT_EQ(xdotool({"click", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return services().ConsumeInputActivity(); }));
}

TEST_F(LinuxDesktopTest, StatusMenuItemsRaiseTheirBits) {
    // This desktop has no tray of either kind: creation reports that the
    // item is not shown, and the menu is ready for a host that comes later.
    EXPECT_FALSE(services().InitStatusBar());
    GtkWidget* menu = gDesktop->shell().statusMenuForTesting();
    ASSERT_NE(menu, nullptr);
    // The titles of the items that show; activating each.
    auto shownTitles = [menu](bool activate) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        std::vector<std::string> titles;
        for (GList* l = items; l; l = l->next) {
            if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
            titles.push_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "-" : label ? label : "");
            if (activate) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
        }
        g_list_free(items);
        return titles;
    };
    EXPECT_EQ(shownTitles(true),
              (std::vector<std::string>{"暂停检测", "-", "Settings", "User Guide", "-", "Exit"}));
    EXPECT_EQ(services().PollEvents(), appkit::EvMenuPause | appkit::EvMenuSettings |
                                           appkit::EvMenuUserGuide | appkit::EvMenuExit);

    // Titles change in place, and the exclude item shows once it names an
    // application.
    services().SetPaused(true);
    services().SetExcludeTarget("gedit");
    EXPECT_EQ(shownTitles(true)[0], "恢复检测");
    EXPECT_EQ(shownTitles(false)[1], "在「gedit」中停用");
    EXPECT_EQ(services().PollEvents(), appkit::EvMenuPause | appkit::EvMenuExclude |
                                           appkit::EvMenuSettings | appkit::EvMenuUserGuide |
                                           appkit::EvMenuExit);
    services().SetPaused(false);
    services().SetExcludeTarget("");
    EXPECT_EQ(shownTitles(false).size(), 6u);
    EXPECT_FALSE(shell().updateStatusMenuItem(12345, "x", true));
    EXPECT_FALSE(shell().setStatusIcon({}));

    EXPECT_FALSE(shell().createStatusItem({}));  // the one item stays, still unseen
    EXPECT_EQ(gDesktop->shell().statusMenuForTesting(), menu);
}

namespace {

// Acts on the dialog once it is on screen, from inside its modal loop.
struct DialogDriver {
    std::function<void(GtkWidget* dialog)> act;
    bool done = false;
};

gboolean driveDialog(gpointer data) {
    auto* driver = static_cast<DialogDriver*>(data);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
            gtk_window_has_toplevel_focus(GTK_WINDOW(l->data)))
            dialog = GTK_WIDGET(l->data);
    g_list_free(tops);
    if (!dialog) return G_SOURCE_CONTINUE;
    driver->act(dialog);
    driver->done = true;
    return G_SOURCE_REMOVE;
}

GtkWidget* buttonFor(GtkWidget* dialog, int response) {
    return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
}

}  // namespace

TEST_F(LinuxDesktopTest, DialogReturnChoosesTheSecondButtonAndOnlyTheFirstAgrees) {
    DialogDriver pressReturn{[](GtkWidget*) { run({"xdotool", "key", "Return"}); }};
    guint id = g_timeout_add(50, driveDialog, &pressReturn);
    EXPECT_FALSE(services().ConfirmDialog("免责声明", "text", "同意并继续", "退出"));
    if (!pressReturn.done) g_source_remove(id);
    EXPECT_TRUE(pressReturn.done);

    DialogDriver clickFirst{[](GtkWidget* dialog) {
        GtkWidget* first = buttonFor(dialog, 1);
        GtkAllocation a;
        gtk_widget_get_allocation(first, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(first), &ox, &oy);
        run({"xdotool", "mousemove", std::to_string(ox + a.x + a.width / 2),
             std::to_string(oy + a.y + a.height / 2), "click", "1"});
    }};
    id = g_timeout_add(50, driveDialog, &clickFirst);
    EXPECT_TRUE(services().ConfirmDialog("免责声明", "text", "同意并继续", "退出"));
    if (!clickFirst.done) g_source_remove(id);
}

TEST_F(LinuxDesktopTest, TrustFollowsTheAccessibilitySwitchAndThePromptTurnsItOn) {
    EXPECT_FALSE(ax::Trusted(a11y()));
    base::OutputCapture capture;
    ax::PromptTrust(a11y());
    EXPECT_TRUE(
        capture.contains("gsettings set org.gnome.desktop.interface toolkit-accessibility true"));
    EXPECT_TRUE(ax::Trusted(a11y()));
}

TEST_F(LinuxDesktopTest, PointerPositionIsInScreenCoordinates) {
    ASSERT_EQ(xdotool({"mousemove", "321", "234"}), 0);
    ax::MousePosition p = ax::MousePos(a11y());
    EXPECT_EQ(p.x, 321);
    EXPECT_EQ(p.y, 234);
    EXPECT_FALSE(shell().openURL("not a url"));
}

// Last in the file: once the accessibility bus is gone, this process's
// libatspi stays attached to the dead one (ctest runs each test apart).
TEST_F(LinuxDesktopTest, ALostAccessibilityBusIsReportedOnceAndItsReturnAnswered) {
    set("entry", kSentence);
    focus("entry");
    ASSERT_TRUE(focusedWith(kSentence));
    int returned = 0;
    a11y().setBusReturnHandler([&] { ++returned; });
    base::OutputCapture capture;
    gSession->stopAccessibilityBus();
    // Reads keep failing quietly (no abort inside libatspi, no hang).
    ASSERT_TRUE(pumpUntil([&] {
        ax::ReadFocusedLight(a11y());
        return capture.contains("辅助功能总线已断开");
    }));
    pumpFor(1500ms);
    EXPECT_EQ(a11y().focusedElement(), nullptr);
    EXPECT_EQ(ax::ReadFocusedLight(a11y()).reason, ax::SkipReason::NotText);
    EXPECT_FALSE(ax::Trusted(a11y()));
    const std::string text = capture.text();
    EXPECT_EQ(text.find("辅助功能总线已断开"), text.rfind("辅助功能总线已断开")) << text;
    EXPECT_EQ(returned, 0);

    ASSERT_TRUE(gSession->startAccessibilityBus()) << gSession->error();
    EXPECT_TRUE(pumpUntil([&] {
        a11y().focusedElement();
        return returned == 1;
    }));
    pumpFor(1500ms);
    a11y().focusedElement();
    EXPECT_EQ(returned, 1);
}
