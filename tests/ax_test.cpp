/*
 * Drives the text-reading and write-back functions against a fake desktop held in memory. A test
 * builds a tree from the application down to a field, focuses one node, then reads it through the
 * platform interface and checks the snapshot. The later tests carry that on: the sentence is cut
 * at the caret, its range is planned into a minimal change, and the change is written and checked.
 * Node state has to be set before the read it should affect, because a snapshot holds what was
 * there at the call. Ranges and carets count UTF-16 units, while the string sizes compared here
 * are bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "appkit/shell.hpp"
#include "appkit/ui_events.hpp"
#include "ax/ax.hpp"
#include "ax/write.hpp"
#include "base/utf.hpp"
#include "langdet/langdet.hpp"
#include "platform/fake/desktop.hpp"

namespace mivra::ax {
namespace {

using platform::Role;
using platform::TextRange;
using platform::fake::NodePtr;

// Shared fixture: tests shape the tree through fax() and hand ax() to the code under test, both
// views of the same desktop, so a change made on a node shows up in the next read.
class AxTest : public ::testing::Test {
  protected:
    // Runs after the test body has returned, so element handles held in its locals are already
    // released. A handle still counted here was kept by something that outlived the body.
    void TearDown() override {
        EXPECT_EQ(fax().liveHandles(), 0) << "every element handle must be released";
    }
    platform::fake::FakeAccessibility& fax() { return desk.accessibility(); }
    platform::Accessibility& ax() { return desk.platform().accessibility; }

    // A chain of `depth` plain elements below `top`; returns the lowest.
    NodePtr chain(NodePtr top, int depth) {
        // Each pass hangs the new element under the previous one, so a depth of 0 returns top
        // itself. Counting the returned element as the 1st, top is number depth + 1.
        for (int i = 0; i < depth; ++i) top = fax().add(Role::Other, top);
        return top;
    }

    // Declared before desk, which is constructed from it. Members are destroyed in reverse order,
    // so the mask also outlives the desktop.
    appkit::UiEventMask mask;
    platform::fake::Desktop desk{mask};
};

TEST(SkipReasonText, EveryReasonHasItsText) {
    EXPECT_EQ(String(SkipReason::None), "");
    EXPECT_EQ(String(SkipReason::Secure), "安全字段(密码框)");
    EXPECT_EQ(String(SkipReason::NoText), "应用不暴露辅助功能信息");
    EXPECT_EQ(String(SkipReason::NotText), "非文本输入域");
    EXPECT_EQ(String(SkipReason::Excluded), "已停用的应用");
    // 7 matches no named reason. The lookup has to answer such a value with empty text, not run
    // past its known cases.
    EXPECT_EQ(String(static_cast<SkipReason>(7)), "");
}

// A password field can be marked in two ways, as the subrole of an ordinary text field or as the
// role itself, and either one must be enough. Even the role name is withheld, so the snapshot
// carries the reason and nothing about the field.
TEST_F(AxTest, SecureFieldsYieldNothingButTheReason) {
    struct Case {
        Role role, subrole;
    };
    for (auto c : std::vector<Case>{{Role::TextField, Role::SecureTextField},
                                    {Role::SecureTextField, Role::None}}) {
        auto field = fax().add(c.role, fax().add(Role::Application));
        field->subrole = c.subrole;
        field->value = "hunter2";
        // Selects all seven characters of the value, so an empty selection in the snapshot means
        // it was withheld and not that there was none.
        field->selectedRange = TextRange{0, 7};
        fax().focus(field);
        const LightSnapshot snap = ReadFocusedLight(ax());
        EXPECT_EQ(snap.reason, SkipReason::Secure);
        EXPECT_EQ(snap.text, "");
        EXPECT_EQ(snap.selection, "");
        EXPECT_EQ(snap.role, "");
        EXPECT_FALSE(snap.web);
        EXPECT_FALSE(snap.caret);
        // Nor is it ever written.
        auto element = ax().focusedElement();
        // The same field looked up for writing is reported as not alive, which stops a write
        // before any change is planned.
        EXPECT_FALSE(FindTarget(ax(), element.get(), {}).alive);
    }
}

TEST_F(AxTest, WebAreaWithoutTextFieldNearbyIsReadableSelectionOnly) {
    auto web = fax().add(Role::WebArea, fax().add(Role::Application));
    web->selectedTextOverride = "a picked phrase";
    web->value = "whole page text";
    // The focus is the 1st element and the 14 added ones take places 1 to 14, which puts the web
    // area at 15, inside the sixteen that are searched.
    auto focus = chain(web, 14);  // web area is the 15th element from the focus
    fax().focus(focus);
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None);
    EXPECT_TRUE(snap.web);
    EXPECT_EQ(snap.text, "") << "a page's text is never taken as the field's";
    EXPECT_EQ(snap.selection, "a picked phrase");
    EXPECT_EQ(snap.role, "AXWebArea");

    // An empty selection must not turn into a skip: the page still counts as readable, and only
    // the selection comes back empty.
    web->selectedTextOverride = "";
    snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None) << "page content is usable with nothing selected";
    EXPECT_EQ(snap.selection, "");

    // No frame was set on the web area, so the context uses a 1 by 1 rectangle at the pointer.
    fax().pointer = platform::Point{640, 480};
    const ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_TRUE(ctx.web);
    EXPECT_EQ(ctx.frame, (Rect{640, 480, 1, 1})) << "the pointer stands in for the page's frame";
}

// The search must not stop at the first web area it meets. It has to go on to the end of its
// reach, since a text field further up is the better answer, and fall back to the page only when
// none turns up.
TEST_F(AxTest, TextFieldWithinSixteenElementsWinsOverANearerWebArea) {
    auto app = fax().add(Role::Application);
    app->title = "Browser";
    auto field = fax().add(Role::TextArea, app);
    field->value = "Draft text.";
    field->frame = platform::Rect{10, 20, 300, 40};
    auto web = fax().add(Role::WebArea, chain(field, 3));
    // From the focus: 11 plain elements, the web area at 12, three more at 13 to 15, and the field
    // at 16, the last place that is looked at.
    fax().focus(chain(web, 11));  // field is the 16th element
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_FALSE(snap.web);
    EXPECT_EQ(snap.text, "Draft text.");
    EXPECT_EQ(snap.role, "AXTextArea");
    const ContextSnapshot ctx = ReadFocusedContext(ax());
    // The application is the 17th element from the focus here and still gets its name, although a
    // 17th is out of reach when the field itself has the focus. The reach for the name is
    // therefore not measured from the focus alone.
    EXPECT_EQ(ctx.app, "Browser");
    EXPECT_EQ(ctx.frame, (Rect{10, 20, 300, 40}));
    EXPECT_FALSE(ctx.selection.Has);

    // One more element below the page moves the web area to 13 and the field to 17, so the same
    // tree now gives the page.
    fax().focus(chain(web, 12));  // now the 17th: only the web area is seen
    snap = ReadFocusedLight(ax());
    EXPECT_TRUE(snap.web);
    EXPECT_EQ(snap.role, "AXWebArea");
}

// The reverse nesting: the page is an ancestor of the field. The field wins and its own value is
// read as text, which a page's value is not.
TEST_F(AxTest, TextAreaInsideAPageIsAField) {
    auto web = fax().add(Role::WebArea, fax().add(Role::Application));
    auto area = fax().add(Role::TextArea, web);
    area->value = "Editable part.";
    fax().focus(area);
    const LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_FALSE(snap.web);
    EXPECT_EQ(snap.text, "Editable part.");
}

// Some fields report a selection but an empty value. The selection then serves as the text, and
// only when both are missing does the read end in NoText.
TEST_F(AxTest, EmptyValueFallsBackToTheSelection) {
    auto field = fax().add(Role::TextField);
    field->value = "";
    field->selectedTextOverride = "chosen words";
    fax().focus(field);
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None);
    EXPECT_EQ(snap.text, "chosen words");

    // With the override gone the field has no value and no selection. The role is still reported,
    // which tells this case apart from NotText, where no field was found.
    field->selectedTextOverride.reset();
    snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::NoText);
    EXPECT_EQ(snap.text, "");
    EXPECT_EQ(snap.role, "AXTextField");
    EXPECT_FALSE(snap.web);
}

TEST_F(AxTest, NothingTextualMeansNotATextInput) {
    // The fake starts without a focused element, so this read has nothing to climb from.
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText) << "no focus at all";
    EXPECT_EQ(ReadFocusedContext(ax()).app, "");

    auto button = fax().add(Role::Other, fax().add(Role::Application));
    // The button has a value, yet it is its role that decides: text on a plain element does not
    // make it an input.
    button->value = "OK";
    fax().focus(button);
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText);

    fax().focus(fax().add(Role::TextField));
    fax().focused()->value = "Hello there.";
    // The focused field would be readable by itself; only the missing permission changes the
    // outcome. It is reported as NotText, with no reason of its own.
    fax().trusted = false;
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText) << "untrusted reads nothing";
}

TEST_F(AxTest, ApplicationFartherThanSixteenElementsHasNoName) {
    auto app = fax().add(Role::Application);
    app->title = "Far";
    // The field is the 1st element and the chain fills places 2 to 16, leaving the application
    // just out of reach.
    auto field = fax().add(Role::TextField, chain(app, 15));  // app is the 17th
    field->value = "x";
    field->selectedRange = TextRange{1, 0};
    fax().focus(field);
    ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_EQ(ctx.app, "");
    // A zero-length range at 1 is a caret after "x". It still counts as a selection that is
    // present, unlike a field that reports no range.
    EXPECT_EQ(ctx.selection, (Range{true, 1, 0}));
    EXPECT_EQ(ctx.frame, Rect{}) << "no frame reported";

    // Moves the same field under a second, shorter chain: places 2 to 15 are plain elements and
    // the application is 16th.
    field->parent = chain(app, 14);  // now the 16th
    EXPECT_EQ(ReadFocusedContext(ax()).app, "Far");
}

// The exclusion check: the application is found first, even below a deep
// page, remembered per application, and an excluded one's text is not read.
TEST_F(AxTest, ExcludedApplicationIsLearntOnceAndItsTextNeverRead) {
    auto app = fax().add(Role::Application);
    app->title = "Browser";
    // With 40 elements between them the application is the 42nd from the field, far past the
    // sixteen allowed elsewhere. The exclusion check must reach it anyway, or deep pages would
    // slip past the user's setting.
    auto field = fax().add(Role::TextArea, chain(app, 40));
    field->value = "I has a apple.";
    fax().focus(field);
    AppNames names;
    bool excludeIt = true;
    // Captures the flag by reference, so flipping excludeIt below changes the answer without a new
    // callback or a new name cache.
    auto excluded = [&](std::string_view name) { return excludeIt && name == "Browser"; };

    for (int i = 0; i < 3; ++i) {
        LightSnapshot snap = ReadFocusedLight(ax(), names, excluded);
        EXPECT_EQ(snap.reason, SkipReason::Excluded);
        EXPECT_EQ(snap.app, "Browser");
        EXPECT_EQ(snap.text, "");
    }
    // Counts reads over all three rounds. Checking that the returned text is empty would not be
    // enough, since the text could have been fetched and then dropped.
    EXPECT_EQ(field->textReads, 0);
    EXPECT_EQ(app->titleReads, 1) << "the name is remembered for the application";

    // The cache remembers the name and not the verdict, so lifting the exclusion takes effect on
    // the next read with the same cache.
    excludeIt = false;
    LightSnapshot snap = ReadFocusedLight(ax(), names, excluded);
    EXPECT_EQ(snap.reason, SkipReason::None);
    EXPECT_EQ(snap.text, "I has a apple.");
    EXPECT_EQ(snap.app, "Browser");

    // Focus outside any text (a terminal's screen) still names its application.
    auto terminalApp = fax().add(Role::Application);
    terminalApp->title = "Terminal";
    fax().focus(fax().add(Role::Other, chain(terminalApp, 3)));
    EXPECT_EQ(FocusedAppName(ax(), names), "Terminal");
    EXPECT_EQ(ReadFocusedLight(ax(), names, excluded).reason, SkipReason::NotText);

    // An application that did not answer is asked again, not remembered nameless.
    auto busy = fax().add(Role::Application);
    busy->title = "Editor";
    // Only the application stops answering; the focused element below it still works. If the empty
    // name were cached, the second lookup would stay empty after the application recovers.
    busy->gone = true;
    fax().focus(fax().add(Role::Other, busy));
    EXPECT_EQ(FocusedAppName(ax(), names), "");
    busy->gone = false;
    EXPECT_EQ(FocusedAppName(ax(), names), "Editor");
    // Without a focus there is no application to look up, and the names learnt before must not be
    // used in its place.
    fax().focus(nullptr);
    EXPECT_EQ(FocusedAppName(ax(), names), "");
    EXPECT_EQ(ReadFocusedLight(ax(), names, excluded).reason, SkipReason::NotText);
}

// Asking for the state and asking the user are separate calls. Both answer false here, but only
// PromptTrust raises the prompt count, so the plain check can be repeated without disturbing
// anyone.
TEST_F(AxTest, TrustCheckPromptsOnlyWhenAsked) {
    fax().trusted = false;
    EXPECT_FALSE(Trusted(ax()));
    EXPECT_EQ(fax().promptCount, 0);
    EXPECT_FALSE(PromptTrust(ax()));
    EXPECT_EQ(fax().promptCount, 1);
    fax().trusted = true;
    EXPECT_TRUE(Trusted(ax()));
    // With no pointer position to report, the x coordinate falls back to 0.
    fax().pointer.reset();
    EXPECT_EQ(MousePos(ax()).x, 0);
}

// --- writing back ---

// The whole road of a typed sentence through this layer: the sentence at
// the caret, the request's context with its element kept, the change
// written at the remembered range and the caret put after it.
TEST_F(AxTest, ReadKeepAndWriteASentenceAtItsRange) {
    auto field = desk.focusTextField("Note. I has a apple.");
    const LightSnapshot snap = ReadFocusedLight(ax());
    ASSERT_TRUE(snap.caret);
    const auto at = SentenceAtCaret(*snap.caret);
    // "Note. " takes six units and the sentence fourteen, so the range is 6 to 20, with the caret
    // at its end.
    ASSERT_TRUE(at);
    EXPECT_EQ(at->text, "I has a apple.");
    // Holds the element between the read and the later write. The request itself carries only a
    // number, and zero means that nothing was kept.
    SourceElements kept;
    const RequestContext rc =
        ReadRequestContext(ax(), kept, std::pair{at->from, at->to}, snap.element);
    EXPECT_EQ(rc.ctx.app, "TextEdit");
    EXPECT_EQ(rc.source.app, "TextEdit");
    EXPECT_EQ(rc.source.element, snap.element);
    EXPECT_EQ(std::pair(rc.source.from, rc.source.to),
              (std::pair<std::int64_t, std::int64_t>{6, 20}));
    ASSERT_NE(rc.source.handle, 0u);

    // Taking the element moves it out of the store, which is why the store is empty at the end of
    // the test. A handle serves one write.
    auto element = kept.take(rc.source.handle);
    ASSERT_TRUE(element);
    const Target target = FindTarget(ax(), element.get(), rc.source);
    EXPECT_TRUE(target.alive);
    EXPECT_TRUE(target.focused);
    const auto change =
        PlanChange(*element, at->text, "I have an apple.", rc.source.from, rc.source.to);
    ASSERT_TRUE(change);
    // The 20 is the length of the whole value in UTF-16 units as it was before the write. It
    // equals the sentence's end only because the sentence comes last.
    ASSERT_TRUE(WriteChange(*element, *change, 20, at->text, {}));
    EXPECT_EQ(*field->value, "Note. I have an apple.");
    EXPECT_EQ(field->rangeEdits, 1) << "one edit, of just the changed words";
    // The replacement is two units longer than the original, so a caret at 20 lands at 22, right
    // after the new full stop.
    EXPECT_EQ(MapCaret(20, *change), 22);

    // Another element's request, read while the focus moved on: nothing kept.
    const RequestContext moved = ReadRequestContext(ax(), kept, std::nullopt, "elsewhere");
    EXPECT_EQ(moved.source.handle, 0u);
    EXPECT_EQ(kept.size(), 0u);
}

// Reading just the end of a long document must not change which sentence is found. Each value is
// read both ways and the two results are compared, with the full read as the reference.
TEST_F(AxTest, TailReadCutsTheSentenceTheWholeValueGives) {
    std::string filler;
    // 24 bytes repeated 4000 times give 96,000, far above the 5000 byte bound checked below, so a
    // read of the whole value would fail.
    for (int i = 0; i < 4000; ++i) filler += "The cat sat on the mat. ";
    std::string longSentence = "Done. ";
    for (int i = 0; i < 300; ++i) longSentence += "word ";
    std::string cjk;
    for (int i = 0; i < 3000; ++i) cjk += "你好。";
    const std::vector<std::string> values = {
        "I has a apple.",
        filler + "I has a apple.",
        filler + "I has a apple. \n ",        // nothing after the last boundary
        filler + "I has a apple",             // still being typed
        filler + longSentence + "end.",       // a sentence longer than the window
        std::string(100000, 'a') + " tail.",  // no boundary at all before the last
        cjk + "I has a apple 😀.",             // wide characters up to the end
    };
    const langdet::Limits lim{60, 64, 2, 0, 0};
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    for (const auto& v : values) {
        field->value = v;
        const TailSnapshot tail = ReadFocusedTail(ax(), 64, false);
        EXPECT_EQ(tail.reason, SkipReason::None);
        EXPECT_LT(tail.text.size(), 5000u) << "the tail stays small";
        // The flag must be true exactly when nothing was cut off, as with the short first value.
        EXPECT_EQ(tail.whole, tail.text == v);
        const std::string fromTail = langdet::ExtractSentence(tail.text);
        const std::string fromWhole = langdet::ExtractSentence(ReadFocusedLight(ax()).text);
        // The two reads only have to agree on sentences short enough to be used. The 300 words and
        // "end." come to 1504 bytes, and the tail may start in the middle of such a run. The piece
        // it gives may then differ, as long as the language check still rejects it.
        if (fromWhole.size() <= static_cast<std::size_t>(lim.MaxChars)) {
            EXPECT_EQ(fromTail, fromWhole)
                << v.substr(v.size() - std::min<std::size_t>(v.size(), 40));
        } else {
            EXPECT_EQ(langdet::Check(fromTail, lim), langdet::VerdictReject);
        }
    }
    field->value = "I has a apple.";
    // Both calls see the same selection. It is left out unless the last argument asks for it, so
    // an empty result there does not mean that nothing is selected.
    field->selectedRange = TextRange{0, 5};
    EXPECT_EQ(ReadFocusedTail(ax(), 64, false).selection, "") << "not asked for";
    EXPECT_EQ(ReadFocusedTail(ax(), 64, true).selection, "I has");
}

// The typed trigger judges the sentence finished at the caret, wherever in
// the document it is; `|` marks the caret in each value.
TEST_F(AxTest, TheSentenceAtTheCaretIsTheOneTyped) {
    struct Case {
        const char* name;
        std::string value;     // with one '|'
        std::string sentence;  // "" for none
    };
    const std::vector<Case> cases = {
        {"end of a one-line field", "I has a apple.|", "I has a apple."},
        {"end, white space typed after", "I has a apple. |", "I has a apple."},
        {"start of a document", "I has a apple.|\nOld line. Older line.", "I has a apple."},
        {"middle of a document", "Top line.\nShe go home.| Rest of it.\nLast line here.",
         "She go home."},
        {"the newer of two copies, typed first", "I has a apple.|\nI has a apple.",
         "I has a apple."},
        {"caret inside a sentence", "I has a ap|ple. More.", "I has a ap"},
        {"unfinished at the caret", "Done. I has a|", "I has a"},
        {"after emoji and CJK", "🙂 你好，世界。She go home.|", "She go home."},
    };
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    for (const auto& c : cases) {
        const std::size_t bar = c.value.find('|');
        std::string value = c.value;
        value.erase(bar, 1);
        field->value = value;
        // The bar's position is a byte offset and has to be converted. In the emoji and CJK case
        // the caret is 35 bytes in but only 21 units: two for the emoji, one for the space, six
        // for the Chinese text and twelve for the sentence.
        const auto caretUnits = base::utf16Len(value.substr(0, bar));
        field->selectedRange = TextRange{caretUnits, 0};
        const LightSnapshot snap = ReadFocusedLight(ax());
        ASSERT_TRUE(snap.caret) << c.name;
        EXPECT_EQ(snap.caret->caret, caretUnits) << c.name;
        const auto at = SentenceAtCaret(*snap.caret);
        ASSERT_TRUE(at) << c.name;
        EXPECT_EQ(at->text, c.sentence) << c.name;
        // The range names exactly that sentence, before the caret.
        EXPECT_EQ(base::utf16Slice(value, int(at->from), int(at->to - at->from)), c.sentence)
            << c.name;
        EXPECT_LE(at->to, caretUnits) << c.name;
    }
}

// The caret is tried at both ends of a document of about 96,000 characters. At the start the long
// text lies behind the caret and must not be taken for the tail; at the end nearly all of it lies
// before the caret and has to be cut down.
TEST_F(AxTest, TheCaretReadIsBoundedByTheSentenceNotTheDocument) {
    std::string filler;
    for (int i = 0; i < 4000; ++i) filler += "The cat sat on the mat. ";
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    field->value = "She go home." + filler;
    // 12 is the length of "She go home.", so the caret touches the filler that follows without a
    // space.
    field->selectedRange = TextRange{12, 0};
    auto snap = ReadFocusedTail(ax(), 64, false);
    ASSERT_TRUE(snap.caret);
    EXPECT_EQ(SentenceAtCaret(*snap.caret)->text, "She go home.");
    field->value = filler + "She go home.";
    field->selectedRange = TextRange{base::utf16Len(*field->value), 0};
    snap = ReadFocusedTail(ax(), 64, false);
    EXPECT_LT(snap.caret->text.size(), 2000u) << "only the text before the caret that matters";
    EXPECT_EQ(SentenceAtCaret(*snap.caret)->text, "She go home.");
}

// Apply finds the source where it was read, or the nearest copy close by
// when typing moved it; never a copy far away, never an edited sentence.
TEST_F(AxTest, TheSourceIsFoundAtItsRangeOrNearestCloseBy) {
    const std::string s = "I has a apple.";
    const std::string far(300, 'x');
    struct Case {
        const char* name;
        std::string value;
        std::int64_t from;  // the remembered range (UTF-16 units, the fake's own)
        std::optional<std::int64_t> found;
    };
    // In the moved case the copies start at 10 and 30 and the remembered start is 5, so the nearer
    // one wins. The far copy starts at 321, which is 316 units away, and is refused although it is
    // the only exact match. The two emoji take four units and the space one, which gives 5.
    const std::vector<Case> cases = {
        {"still there", "Top. " + s + " Tail.", 5, 5},
        {"two copies: the remembered one", s + " " + s, 15, 15},
        {"typing before it moved it", "Top more. " + s + " Tail " + s, 5, 10},
        {"edited away", "Top. I has an apple. Tail.", 5, std::nullopt},
        {"only a far copy", "Top. I has an apple. " + far + s, 5, std::nullopt},
        {"emoji before", "🙂🙂 " + s, 5, 5},
    };
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    for (const auto& c : cases) {
        field->value = c.value;
        auto element = ax().focusedElement();
        const auto plan =
            PlanChange(*element, s, "I have an apple.", c.from, c.from + base::utf16Len(s));
        ASSERT_EQ(plan.has_value(), c.found.has_value()) << c.name;
        // For the edited and the far-copy cases having no plan is the expected result, and there
        // is nothing further to compare.
        if (!plan) continue;
        EXPECT_EQ(plan->from, *c.found) << c.name;
        EXPECT_EQ(plan->oldPart, "s a") << c.name;
        EXPECT_EQ(plan->newPart, "ve an") << c.name;
        EXPECT_EQ(plan->partFrom, *c.found + 4) << c.name;
        EXPECT_EQ(plan->delta, 2) << c.name;
    }
}

// Success is judged by the field's text and not by its answer: a field that reports done but keeps
// its old text counts as not written.
TEST_F(AxTest, AWriteInPlaceIsReadBackAndTheCaretMapsThroughIt) {
    const std::string s = "I has a apple.";
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    const std::string before = "Top. " + s + " More typed";
    struct Case {
        const char* name;
        std::function<void(platform::fake::Node&)> setup;
        bool written;
    };
    const std::vector<Case> cases = {
        {"takes it", [](auto&) {}, true},
        {"answers done, changes nothing", [](auto& n) { n.ignoresWrites = true; }, false},
        {"refuses", [](auto& n) { n.refusesRangeEdits = true; }, false},
    };
    for (const auto& c : cases) {
        *field = platform::fake::Node{};
        // The assignment above resets the node in place, so the flags of the previous case are
        // gone while the focus still points at the same node. The role is wiped with the rest and
        // has to be set again before the field can be read.
        field->role = Role::TextArea;
        field->value = before;
        c.setup(*field);
        auto element = ax().focusedElement();
        const auto plan = PlanChange(*element, s, "I have an apple.", 5, 5 + 14);
        ASSERT_TRUE(plan) << c.name;
        // Measured before the write: 5 units in front, 14 for the sentence and 11 behind, 30 in
        // total.
        const std::int64_t length = base::utf16Len(before);
        EXPECT_EQ(WriteChange(*element, *plan, length, s, {}), c.written) << c.name;
        EXPECT_EQ(*field->value, c.written ? "Top. I have an apple. More typed" : before)
            << c.name << ": a refused write leaves the text as it was";
    }
    // The caret behind the sentence moves with it; one before it stays.
    field->value = before;
    // The last case left the field refusing edits, which does not matter here because planning
    // only reads. The element is released at the end of this statement and the plan remains usable
    // without it.
    const auto plan = PlanChange(*ax().focusedElement(), s, "I have an apple.", 5, 19);
    ASSERT_TRUE(plan);
    EXPECT_EQ(MapCaret(30, *plan), 32);
    EXPECT_EQ(MapCaret(3, *plan), 3);
    // The old sentence covers 5 to 19, so 10 has no exact counterpart in the new text. It goes to
    // the end of the whole new sentence, 5 + 16 = 21, and not to the end of the changed words at
    // 14.
    EXPECT_EQ(MapCaret(10, *plan), 21) << "inside: after the replacement";
}

}  // namespace
}  // namespace mivra::ax
