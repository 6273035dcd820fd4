/*
 * Checks the appkit layer against a fake desktop that plays the user, the other applications and
 * the platform at once. A press, menu choice or hotkey is queued first. A flush or PumpStep then
 * turns it into a bit of the shared UiEventMask, and polling hands the collected bits over and
 * clears them, so the tests act, pump and poll in that order. The clipboard tests work without the
 * mask: they set the fake's clipboard, call ShellServices and compare what each side then holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "appkit/shell.hpp"
#include "appkit/ui_events.hpp"
#include "platform/fake/desktop.hpp"

namespace mivra::appkit {
namespace {

TEST(UiEventTable, EveryTagRaisesItsBitAndNothingElseRaisesAny) {
    // Tags are written as plain numbers, so renumbering a constant fails here. The rows with bit 0
    // include neighbours of the used ranges, such as 1000 and 1003 around 1001 and 1002.
    const std::vector<std::pair<int, std::uint32_t>> table = {
        {1001, EvSettingsSave},
        {1002, EvSettingsCancel},
        {2001, 0x8},
        {2002, 0x10},
        {2003, EvBubbleCopy},
        {2004, 0x40},
        {2005, EvBubbleSettings},
        {2006, EvApplyRow0},
        {2007, EvApplyRow1},
        {3001, EvModelPicked},
        {3002, EvProviderChanged},
        {4001, EvMenuSettings},
        {4002, EvMenuExit},
        {4003, EvMenuUserGuide},
        {4004, EvMenuPause},
        {4005, EvMenuExclude},
        {5001, EvTabCorrect},
        {5002, 0x2000},
        {5003, EvTabAnalyze},
        {5004, EvBubbleClose},
        {6001, EvLogin},
        {6002, EvLogout},
        {6003, EvOpenPortal},
        {6004, EvShowQR},
        {6005, EvPaneBasic},
        {6006, EvPaneLLM},
        {6007, EvExcludedClear},
        {0, 0},
        {-1, 0},
        {1000, 0},
        {1003, 0},
        {2000, 0},
        {2008, 0},
        {3003, 0},
        {4006, 0},
        {5000, 0},
        {5005, 0},
        {6000, 0},
        {6008, 0},
    };
    for (auto [tag, bit] : table) EXPECT_EQ(BitForTag(tag), bit) << "tag " << tag;
}

TEST(UiEventTable, NamedBitsAreDistinctSingleBits) {
    // Kept by hand: a new event constant is checked only once it is added to this list.
    const std::vector<std::uint32_t> bits = {
        EvSettingsSave, EvSettingsCancel, EvHotkey,      EvBubbleCopy,      EvBubbleSettings,
        EvModelPicked,  EvMenuSettings,   EvMenuExit,    EvProviderChanged, EvTabCorrect,
        EvTabAnalyze,   EvBubbleClose,    EvLogin,       EvLogout,          EvOpenPortal,
        EvShowQR,       EvMenuUserGuide,  EvPaneBasic,   EvPaneLLM,         EvApplyRow0,
        EvApplyRow1,    EvMenuPause,      EvMenuExclude, EvExcludedClear};
    std::uint32_t seen = 0;
    for (auto b : bits) {
        // Subtracting one flips the lowest set bit and those below it, so a value with two bits
        // leaves a rest: 0x40 & 0x3f is 0, but 0x60 & 0x5f is 0x40.
        EXPECT_EQ(b & (b - 1), 0u);
        // Two events sharing a bit could not be told apart after a poll, so each bit must be new
        // to those gathered so far.
        EXPECT_EQ(seen & b, 0u);
        seen |= b;
    }
}

TEST(UiEventMask, ClicksReachTheMaskOnlyWhenEventsAreDispatched) {
    // Declared before the desktop that is built on it, and so destroyed after it.
    UiEventMask mask;
    platform::fake::Desktop desk(mask);
    auto& widgets = desk.platform().widgets;
    auto window = widgets.newWindow("w", 100, 100);
    // Save is the one button created with `true`, and it is the one Return presses at the end of
    // the test.
    auto save = widgets.newButton("Save", TagSettingsSave, true, {0, 0, 10, 10});
    // 2008 is one past the last tag of its range and the next button has tag 0. Both map to no
    // bit, yet both must still accept a click.
    auto odd = widgets.newButton("Odd", 2008, false, {0, 0, 10, 10});
    auto untagged = widgets.newButton("None", 0, false, {0, 0, 10, 10});
    window->addSubview(*save);
    window->addSubview(*odd);
    window->addSubview(*untagged);

    // This handle acts for the user, while `save` is the program's side of the same button.
    auto saveState = desk.widgets().button("Save");
    EXPECT_FALSE(saveState->click()) << "a button in a hidden window cannot be clicked";
    window->show();
    EXPECT_TRUE(saveState->click());
    EXPECT_TRUE(saveState->click());
    EXPECT_TRUE(desk.widgets().button("Odd")->click());
    EXPECT_TRUE(desk.widgets().button("None")->click());
    EXPECT_EQ(mask.Poll(), 0u) << "nothing before the pump step";

    desk.shell().flush();
    // The mask holds one bit per event, not a count, so both presses arrive as a single
    // EvSettingsSave. The poll takes it out, which is why the next one reads 0.
    EXPECT_EQ(mask.Poll(), EvSettingsSave) << "two presses fold, unknown tags raise nothing";
    EXPECT_EQ(mask.Poll(), 0u);

    // A retagged button raises its new event; Return presses the default.
    save->setTag(TagSettingsCancel);
    EXPECT_TRUE(desk.widgets().window("w")->pressReturn());
    desk.shell().flush();
    EXPECT_EQ(mask.Poll(), EvSettingsCancel);
}

}  // namespace
}  // namespace mivra::appkit

namespace mivra::appkit {
namespace {

// GoogleTest builds a new fixture for each test, so the fake's counters and the last copied text
// never carry over from one test to another.
class ShellTest : public ::testing::Test {
  protected:
    platform::fake::FakeShell& fake() { return desk.shell(); }

    // The order of these members matters: the desktop is built on the mask, and the shell on both
    // the desktop's platform and the mask.
    UiEventMask mask;
    platform::fake::Desktop desk{mask};
    ShellServices shell{desk.platform().shell, mask};
};

TEST_F(ShellTest, OwnCopiesAreFilteredUntilSomethingElseIsCopied) {
    const auto before = shell.ClipboardChangeCount();
    shell.CopyToPasteboard("abc");
    EXPECT_GT(shell.ClipboardChangeCount(), before);
    EXPECT_EQ(shell.ClipboardString(), "");

    // The filter compares text with the last own copy, not who made the copy. "abc" from elsewhere
    // is therefore hidden, while "abd" gets through.
    fake().otherAppCopies("abc");
    EXPECT_EQ(shell.ClipboardString(), "") << "the same text copied elsewhere is still ours";
    fake().otherAppCopies("abd");
    EXPECT_EQ(shell.ClipboardString(), "abd");
    fake().otherAppCopies("  spaced \n");
    EXPECT_EQ(shell.ClipboardString(), "  spaced \n") << "no trimming";

    EXPECT_EQ(fake().pasteWrites, 0) << "a copy is the user's to keep";
    // A paste goes through the clipboard: the text is written there, remembered as the last own
    // copy and then pasted by keystroke.
    shell.PasteText("x");
    EXPECT_EQ(fake().clipboard, "x");
    EXPECT_EQ(shell.LastCopied(), "x");
    EXPECT_EQ(fake().pastes, std::vector<std::string>{"x"});
    EXPECT_EQ(fake().pasteWrites, 1) << "a paste's text is marked as there only for the paste";
}

TEST_F(ShellTest, ClipboardTextThatMustNotBeSentReadsEmpty) {
    fake().otherAppCopies("correct horse battery staple", /*concealed=*/true);
    EXPECT_EQ(shell.ClipboardString(), "") << "password managers' items stay private";
    // The byte 0xff occurs nowhere in valid UTF-8, so the whole text is refused rather than passed
    // on in part.
    fake().otherAppCopies("bad \xff bytes");
    EXPECT_EQ(shell.ClipboardString(), "");
    fake().clearClipboard();
    EXPECT_EQ(shell.ClipboardString(), "");
    fake().noClipboard = true;
    // -1 is the count reported when there is no clipboard at all.
    EXPECT_EQ(shell.ClipboardChangeCount(), -1);
    EXPECT_EQ(shell.ClipboardString(), "");
    shell.PasteText("y");
    EXPECT_EQ(fake().pastes.size(), 1u) << "the keystroke goes out even without a clipboard";
    // Only a write that reached the clipboard counts as a copy, so the last copied text stays
    // empty here.
    EXPECT_EQ(shell.LastCopied(), "");
}

// After a paste the user's clipboard comes back in every form it had, once
// the application took the paste (or it plainly never will), and not over
// something the user copied in the meantime.
TEST_F(ShellTest, ThePasteGivesTheUsersClipboardBack) {
    using namespace std::chrono_literals;
    using platform::ClipboardTarget;
    // The same content in several forms, with TEXT naming UTF8_STRING as its source. The image
    // bytes contain a NUL, so their length of 8 is passed explicitly; without it the string would
    // end after 6 bytes.
    const std::vector<ClipboardTarget> theirs = {
        {"UTF8_STRING", 8, "their words", ""},
        {"TEXT", 8, "their words", "UTF8_STRING"},
        {"text/html", 8, "<b>their</b> words", ""},
        {"image/png", 8, std::string("\x89PNG\r\n\0\x1a", 8), ""},
    };
    struct Case {
        const char* name;
        bool fieldTakesThePaste;
        bool userCopiesMeanwhile;
        base::Duration stillOursAt;  // last moment the paste is still on the clipboard
        // By this moment the shell must have let go of the saved clipboard, whether it was written
        // back or dropped.
        base::Duration backAt;
    };
    // The first two rows look 100 ms before the limit and at the limit itself. The third uses one
    // moment for both, since its early check is skipped.
    const std::vector<Case> cases = {
        {"taken at once", true, false, kPasteFetchGrace - 100ms, kPasteFetchGrace},
        {"never taken", false, false, kPasteTakeWait - 100ms, kPasteTakeWait},
        {"user copied meanwhile", true, true, 5s, 5s},
    };
    for (const auto& c : cases) {
        fake().otherAppCopies("their words");
        fake().clipboardTargets = theirs;
        if (c.fieldTakesThePaste)
            desk.focusTextField("I has a apple.");
        else
            desk.accessibility().focus(nullptr);

        shell.PasteText("I have an apple.");
        // Time is passed in, so the test needs no sleeping and any start will do. PasteText is
        // given no time, so the offsets count from the first GiveClipboardBack call.
        base::Instant t0{std::chrono::hours(1)};
        shell.GiveClipboardBack(t0);
        if (c.userCopiesMeanwhile) fake().otherAppCopies("fresh copy");
        shell.GiveClipboardBack(t0 + c.stillOursAt);
        if (!c.userCopiesMeanwhile) {
            EXPECT_EQ(fake().clipboard, "I have an apple.") << c.name << ": restored too early";
        }
        shell.GiveClipboardBack(t0 + c.backAt);
        EXPECT_FALSE(shell.HoldsUsersClipboard()) << c.name;
        if (c.userCopiesMeanwhile) {
            EXPECT_EQ(fake().clipboard, "fresh copy") << c.name;
            EXPECT_EQ(shell.ClipboardString(), "fresh copy") << c.name;
            continue;
        }
        EXPECT_EQ(fake().clipboardTargets, theirs) << c.name;
        // The restored text passes through the same filter as an own copy; otherwise the user's
        // old words would look freshly copied.
        EXPECT_EQ(shell.ClipboardString(), "") << c.name << ": the restore is not a new copy";
    }

    // A browser reads a paste in requests far apart, and drops it when the
    // clipboard changes in between: the wait runs from the latest read.
    fake().otherAppCopies("their words");
    fake().clipboardTargets = theirs;
    desk.accessibility().focus(nullptr);
    shell.PasteText("I have an apple.");
    base::Instant t0{std::chrono::hours(2)};
    // The number of reads is set by hand, with no field focused, to place each read at an exact
    // moment.
    fake().clipboardFetched = 1;
    shell.GiveClipboardBack(t0);
    fake().clipboardFetched = 2;
    // The second read is noticed 1 ms before the first one's grace ends, which moves the restore
    // to t0 + 2 * grace - 1 ms. The next call, 101 ms after that read, must therefore still leave
    // the paste in place.
    shell.GiveClipboardBack(t0 + kPasteFetchGrace - 1ms);
    shell.GiveClipboardBack(t0 + kPasteFetchGrace + 100ms);
    EXPECT_EQ(fake().clipboard, "I have an apple.") << "restored between two reads";
    shell.GiveClipboardBack(t0 + 2 * kPasteFetchGrace);
    EXPECT_FALSE(shell.HoldsUsersClipboard());
    EXPECT_EQ(fake().clipboardTargets, theirs);

    // An empty clipboard stays empty afterwards.
    fake().clearClipboard();
    shell.PasteText("x");
    // A zero instant is a valid start for the wait and must not be taken for "not started".
    shell.GiveClipboardBack(base::Instant{});
    shell.GiveClipboardBack(base::Instant{} + kPasteTakeWait);
    EXPECT_FALSE(fake().clipboard.has_value());
}

TEST_F(ShellTest, CopyingInvalidTextEmptiesTheClipboardButKeepsTheLastCopy) {
    shell.CopyToPasteboard("kept");
    fake().otherAppCopies("theirs");
    // 0xc3 opens a two-byte UTF-8 character that never ends. The old clipboard is cleared, so a
    // later paste cannot insert "theirs" in place of the refused text.
    shell.CopyToPasteboard("bad \xc3");
    EXPECT_FALSE(fake().clipboard.has_value());
    EXPECT_EQ(shell.LastCopied(), "kept");
    // Of these seven bytes only the three before the NUL are copied. The last copy is cut the same
    // way, so it still matches what the clipboard holds.
    shell.CopyToPasteboard(std::string_view("cut\0off", 7));
    EXPECT_EQ(fake().clipboard, "cut");
    EXPECT_EQ(shell.LastCopied(), "cut");
}

TEST_F(ShellTest, InitialisersSucceedOnceAndRetryAfterFailure) {
    fake().failInit = fake().failHotkey = fake().failMonitor = fake().failStatusItem = true;
    EXPECT_FALSE(shell.InitApplication());
    EXPECT_FALSE(shell.RegisterHotkey());
    EXPECT_FALSE(shell.InitInputMonitor());
    EXPECT_FALSE(shell.InitStatusBar());
    EXPECT_FALSE(fake().statusItem.has_value());

    fake().failInit = fake().failHotkey = fake().failMonitor = fake().failStatusItem = false;
    // The first round retries after the failure and the second must not reach the backend. Each
    // counter therefore ends at 2: one failed call and one that worked.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(shell.InitApplication());
        EXPECT_TRUE(shell.RegisterHotkey());
        EXPECT_TRUE(shell.InitInputMonitor());
        EXPECT_TRUE(shell.InitStatusBar());
    }
    EXPECT_EQ(fake().initCalls, 2);
    EXPECT_EQ(fake().hotkeyCalls, 2);
    EXPECT_EQ(fake().monitorCalls, 2);
    EXPECT_EQ(fake().statusCalls, 2);
}

TEST_F(ShellTest, StatusMenuHasItsItemsInOrderAndRaisesTheirEvents) {
    ASSERT_TRUE(shell.InitApplication());
    ASSERT_TRUE(shell.InitStatusBar());
    const auto& item = *fake().statusItem;
    EXPECT_EQ(item.tooltip, "mivra-grammar");
    // An assertion that stops the test, because the lines below index up to menu[6].
    ASSERT_EQ(item.menu.size(), 7u);
    EXPECT_EQ(item.menu[0].title, "暂停检测");
    EXPECT_EQ(item.menu[0].tag, TagMenuPause);
    EXPECT_EQ(item.menu[1].tag, TagMenuExclude);
    EXPECT_FALSE(item.menu[1].visible) << "no application is known yet";
    EXPECT_TRUE(item.menu[2].separator);
    EXPECT_EQ(item.menu[3].title, "Settings");
    EXPECT_EQ(item.menu[3].tag, TagMenuSettings);
    EXPECT_EQ(item.menu[4].title, "User Guide");
    EXPECT_EQ(item.menu[4].tag, TagMenuUserGuide);
    EXPECT_TRUE(item.menu[5].separator);
    EXPECT_EQ(item.menu[6].title, "Exit");
    EXPECT_EQ(item.menu[6].tag, TagMenuExit);
    EXPECT_EQ(item.icon.width, 36);
    EXPECT_EQ(item.icon.pixels.size(), 36u * 36u * 4u);
    // Opaque ring, transparent corner and a tick cut through the middle.
    auto alpha = [&](int x, int y) { return item.icon.pixels[(y * 36 + x) * 4 + 3]; };
    // Pixels are stored row by row, four bytes each with alpha last: (18, 5) is byte (5 * 36 + 18)
    // * 4 + 3 = 795.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(18, 5), 255);
    EXPECT_EQ(alpha(15, 23), 0);

    ASSERT_TRUE(fake().chooseMenuItem("User Guide"));
    ASSERT_TRUE(fake().chooseMenuItem("Exit"));
    ASSERT_TRUE(fake().chooseMenuItem("暂停检测"));
    shell.PumpStep();
    EXPECT_EQ(shell.PollEvents(), EvMenuUserGuide | EvMenuExit | EvMenuPause);
}

// The two changing items and the icon follow the state, whether it is set
// before the status item exists (a tray that came late) or after.
TEST_F(ShellTest, PauseAndExcludeItemsFollowTheStateBeforeAndAfterTheItemExists) {
    auto alpha = [](const platform::RgbaImage& icon, int x, int y) {
        return icon.pixels[(y * 36 + x) * 4 + 3];
    };
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "state set before the item" : "state set after the item");
        // The fake outlives each round, so its item is removed and a new ShellServices starts
        // without any remembered state.
        fake().statusItem.reset();
        ShellServices s(fake(), mask);
        ASSERT_TRUE(s.InitApplication());
        if (!early) {
            ASSERT_TRUE(s.InitStatusBar());
        }
        s.SetPaused(true);
        s.SetExcludeTarget("gedit");
        if (early) {
            ASSERT_TRUE(s.InitStatusBar());
        }
        // Taken once the item exists. The later changes are read through this same reference, so
        // they must update the item in place.
        const auto& item = *fake().statusItem;
        EXPECT_EQ(item.menu[0].title, "恢复检测");
        EXPECT_EQ(item.menu[1].title, "在「gedit」中停用");
        EXPECT_TRUE(item.menu[1].visible);
        // Paused: a dimmed disc, pause bars cut out, the tick filled in.
        EXPECT_EQ(alpha(item.icon, 18, 5), 102);
        // 102 is 40 % of the full 255.
        EXPECT_EQ(alpha(item.icon, 14, 18), 0);
        EXPECT_EQ(alpha(item.icon, 24, 14), 102);

        EXPECT_FALSE(fake().chooseMenuItem("暂停检测"));
        ASSERT_TRUE(fake().chooseMenuItem("在「gedit」中停用"));
        s.PumpStep();
        // Only the exclude bit is set: the choice by the old title was refused and left nothing in
        // the queue.
        EXPECT_EQ(s.PollEvents(), EvMenuExclude);

        s.SetPaused(false);
        s.SetExcludeTarget("");
        EXPECT_EQ(item.menu[0].title, "暂停检测");
        EXPECT_FALSE(item.menu[1].visible);
        EXPECT_FALSE(fake().chooseMenuItem("在「gedit」中停用"));
        EXPECT_EQ(alpha(item.icon, 18, 5), 255);
        EXPECT_EQ(alpha(item.icon, 24, 14), 0) << "the tick is back";

        // The same state again asks the backend for nothing.
        const int updates = fake().menuUpdates, icons = fake().iconUpdates;
        // Compared with counts taken just before, as the fake's counters run on through both
        // rounds.
        s.SetPaused(false);
        s.SetExcludeTarget("");
        EXPECT_EQ(fake().menuUpdates, updates);
        EXPECT_EQ(fake().iconUpdates, icons);
    }
}

TEST_F(ShellTest, PumpStepDeliversHotkeyAndInputActivity) {
    ASSERT_TRUE(shell.InitApplication());
    fake().pressHotkey();
    fake().pressKey();
    shell.PumpStep();
    EXPECT_EQ(shell.PollEvents(), 0u) << "nothing registered, nothing heard";
    EXPECT_FALSE(shell.ConsumeInputActivity());

    ASSERT_TRUE(shell.RegisterHotkey());
    ASSERT_TRUE(shell.InitInputMonitor());
    // Repeats fold here too: two presses give one EvHotkey, and two keys and a click give one
    // activity flag. That flag is kept apart from the event mask and cleared by reading it.
    fake().pressHotkey();
    fake().pressHotkey();
    fake().pressKey();
    fake().pressKey();
    fake().clickMouse();
    shell.PumpStep();
    // One step empties the whole queue, not just its first entry.
    EXPECT_EQ(fake().pending(), 0u);
    EXPECT_EQ(shell.PollEvents(), EvHotkey);
    EXPECT_TRUE(shell.ConsumeInputActivity());
    EXPECT_FALSE(shell.ConsumeInputActivity());

    fake().moveMouse();
    shell.PumpStep();
    EXPECT_FALSE(shell.ConsumeInputActivity()) << "moving is not activity";
    EXPECT_FALSE(shell.PumpEvents()) << "an empty queue returns at once";
    EXPECT_EQ(shell.HotkeyName(), "Ctrl+Shift+,");
}

TEST_F(ShellTest, LinksDialogsAndQrCodes) {
    shell.OpenURL("");
    EXPECT_TRUE(fake().openedURLs.empty());
    shell.OpenURL("https://example.com/guide");
    EXPECT_EQ(fake().openedURLs, std::vector<std::string>{"https://example.com/guide"});

    // Two answers for three dialogs: the third finds none left, which stands for a dialog closed
    // without a choice.
    fake().dialogAnswers = {true, false};
    EXPECT_TRUE(shell.ConfirmDialog("免责声明", "text", "同意并继续", "退出"));
    EXPECT_FALSE(shell.ConfirmDialog("免责声明", "text", "同意并继续", "退出"));
    EXPECT_FALSE(shell.ConfirmDialog("t", "x", "a", "b")) << "closing the dialog is not consent";
    ASSERT_EQ(fake().dialogs.size(), 3u);
    EXPECT_EQ(fake().dialogs[0].first, "同意并继续");

    EXPECT_FALSE(QrImage("").has_value());
    auto code = QrImage("a");
    ASSERT_TRUE(code.has_value());
    // Version 1 of a QR code is 21 modules wide. The dark module at (0, 0) shows that the image
    // carries no quiet margin, so whoever draws it has to add one.
    EXPECT_EQ(code->size, 21) << "the smallest version";
    EXPECT_TRUE(code->at(0, 0)) << "finder pattern corner";
    // The finder pattern covers 0 to 6 in both directions, so (7, 7) is the corner of the light
    // border around it.
    EXPECT_FALSE(code->at(7, 7)) << "finder pattern separator";

    shell.Deactivate();
    EXPECT_EQ(fake().deactivateCount, 1);
}

}  // namespace
}  // namespace mivra::appkit
