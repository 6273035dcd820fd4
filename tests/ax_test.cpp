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

class AxTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(fax().liveHandles(), 0) << "every element handle must be released";
    }
    platform::fake::FakeAccessibility& fax() { return desk.accessibility(); }
    platform::Accessibility& ax() { return desk.platform().accessibility; }

    // A chain of `depth` plain elements below `top`; returns the lowest.
    NodePtr chain(NodePtr top, int depth) {
        for (int i = 0; i < depth; ++i) top = fax().add(Role::Other, top);
        return top;
    }

    appkit::UiEventMask mask;
    platform::fake::Desktop desk{mask};
};

TEST(SkipReasonText, EveryReasonHasItsText) {
    EXPECT_EQ(String(SkipReason::None), "");
    EXPECT_EQ(String(SkipReason::Secure), "安全字段(密码框)");
    EXPECT_EQ(String(SkipReason::NoText), "应用不暴露辅助功能信息");
    EXPECT_EQ(String(SkipReason::NotText), "非文本输入域");
    EXPECT_EQ(String(SkipReason::Excluded), "已停用的应用");
    EXPECT_EQ(String(static_cast<SkipReason>(7)), "");
}

TEST_F(AxTest, SecureFieldsYieldNothingButTheReason) {
    struct Case {
        Role role, subrole;
    };
    for (auto c : std::vector<Case>{{Role::TextField, Role::SecureTextField},
                                    {Role::SecureTextField, Role::None}}) {
        auto field = fax().add(c.role, fax().add(Role::Application));
        field->subrole = c.subrole;
        field->value = "hunter2";
        field->selectedRange = TextRange{0, 7};
        fax().focus(field);
        const LightSnapshot snap = ReadFocusedLight(ax());
        EXPECT_EQ(snap.reason, SkipReason::Secure);
        EXPECT_EQ(snap.text, "");
        EXPECT_EQ(snap.selection, "");
        EXPECT_EQ(snap.role, "");
        EXPECT_FALSE(snap.web);
        EXPECT_EQ(ReplaceFocused(ax(), "hunter2", "x", {}), ReplaceResult{});
        EXPECT_EQ(*field->value, "hunter2");
    }
}

TEST_F(AxTest, WebAreaWithoutTextFieldNearbyIsReadableSelectionOnly) {
    auto web = fax().add(Role::WebArea, fax().add(Role::Application));
    web->selectedTextOverride = "a picked phrase";
    web->value = "whole page text";
    auto focus = chain(web, 14);  // web area is the 15th element from the focus
    fax().focus(focus);
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None);
    EXPECT_TRUE(snap.web);
    EXPECT_EQ(snap.text, "") << "a page's text is never taken as the field's";
    EXPECT_EQ(snap.selection, "a picked phrase");
    EXPECT_EQ(snap.role, "AXWebArea");

    web->selectedTextOverride = "";
    snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None) << "page content is usable with nothing selected";
    EXPECT_EQ(snap.selection, "");

    fax().pointer = platform::Point{640, 480};
    const ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_TRUE(ctx.web);
    EXPECT_EQ(ctx.frame, (Rect{640, 480, 1, 1})) << "the pointer stands in for the page's frame";
}

TEST_F(AxTest, TextFieldWithinSixteenElementsWinsOverANearerWebArea) {
    auto app = fax().add(Role::Application);
    app->title = "Browser";
    auto field = fax().add(Role::TextArea, app);
    field->value = "Draft text.";
    field->frame = platform::Rect{10, 20, 300, 40};
    auto web = fax().add(Role::WebArea, chain(field, 3));
    fax().focus(chain(web, 11));  // field is the 16th element
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_FALSE(snap.web);
    EXPECT_EQ(snap.text, "Draft text.");
    EXPECT_EQ(snap.role, "AXTextArea");
    const ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_EQ(ctx.app, "Browser");
    EXPECT_EQ(ctx.frame, (Rect{10, 20, 300, 40}));
    EXPECT_FALSE(ctx.selection.Has);

    fax().focus(chain(web, 12));  // now the 17th: only the web area is seen
    snap = ReadFocusedLight(ax());
    EXPECT_TRUE(snap.web);
    EXPECT_EQ(snap.role, "AXWebArea");
}

TEST_F(AxTest, TextAreaInsideAPageIsAField) {
    auto web = fax().add(Role::WebArea, fax().add(Role::Application));
    auto area = fax().add(Role::TextArea, web);
    area->value = "Editable part.";
    fax().focus(area);
    const LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_FALSE(snap.web);
    EXPECT_EQ(snap.text, "Editable part.");
}

TEST_F(AxTest, EmptyValueFallsBackToTheSelection) {
    auto field = fax().add(Role::TextField);
    field->value = "";
    field->selectedTextOverride = "chosen words";
    fax().focus(field);
    LightSnapshot snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::None);
    EXPECT_EQ(snap.text, "chosen words");

    field->selectedTextOverride.reset();
    snap = ReadFocusedLight(ax());
    EXPECT_EQ(snap.reason, SkipReason::NoText);
    EXPECT_EQ(snap.text, "");
    EXPECT_EQ(snap.role, "AXTextField");
    EXPECT_FALSE(snap.web);
}

TEST_F(AxTest, NothingTextualMeansNotATextInput) {
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText) << "no focus at all";
    EXPECT_EQ(ReadFocusedContext(ax()).app, "");

    auto button = fax().add(Role::Other, fax().add(Role::Application));
    button->value = "OK";
    fax().focus(button);
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText);

    fax().focus(fax().add(Role::TextField));
    fax().focused()->value = "Hello there.";
    fax().trusted = false;
    EXPECT_EQ(ReadFocusedLight(ax()).reason, SkipReason::NotText) << "untrusted reads nothing";
}

TEST_F(AxTest, ApplicationFartherThanSixteenElementsHasNoName) {
    auto app = fax().add(Role::Application);
    app->title = "Far";
    auto field = fax().add(Role::TextField, chain(app, 15));  // app is the 17th
    field->value = "x";
    field->selectedRange = TextRange{1, 0};
    fax().focus(field);
    ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_EQ(ctx.app, "");
    EXPECT_EQ(ctx.selection, (Range{true, 1, 0}));
    EXPECT_EQ(ctx.frame, Rect{}) << "no frame reported";

    field->parent = chain(app, 14);  // now the 16th
    EXPECT_EQ(ReadFocusedContext(ax()).app, "Far");
}

// The exclusion check: the application is found first, even below a deep
// page, remembered per application, and an excluded one's text is not read.
TEST_F(AxTest, ExcludedApplicationIsLearntOnceAndItsTextNeverRead) {
    auto app = fax().add(Role::Application);
    app->title = "Browser";
    auto field = fax().add(Role::TextArea, chain(app, 40));
    field->value = "I has a apple.";
    fax().focus(field);
    AppNames names;
    bool excludeIt = true;
    auto excluded = [&](std::string_view name) { return excludeIt && name == "Browser"; };

    for (int i = 0; i < 3; ++i) {
        LightSnapshot snap = ReadFocusedLight(ax(), names, excluded);
        EXPECT_EQ(snap.reason, SkipReason::Excluded);
        EXPECT_EQ(snap.app, "Browser");
        EXPECT_EQ(snap.text, "");
    }
    EXPECT_EQ(field->textReads, 0);
    EXPECT_EQ(app->titleReads, 1) << "the name is remembered for the application";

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
    busy->gone = true;
    fax().focus(fax().add(Role::Other, busy));
    EXPECT_EQ(FocusedAppName(ax(), names), "");
    busy->gone = false;
    EXPECT_EQ(FocusedAppName(ax(), names), "Editor");
    fax().focus(nullptr);
    EXPECT_EQ(FocusedAppName(ax(), names), "");
    EXPECT_EQ(ReadFocusedLight(ax(), names, excluded).reason, SkipReason::NotText);
}

TEST_F(AxTest, TrustCheckPromptsOnlyWhenAsked) {
    fax().trusted = false;
    EXPECT_FALSE(Trusted(ax()));
    EXPECT_EQ(fax().promptCount, 0);
    EXPECT_FALSE(PromptTrust(ax()));
    EXPECT_EQ(fax().promptCount, 1);
    fax().trusted = true;
    EXPECT_TRUE(Trusted(ax()));
    fax().pointer.reset();
    EXPECT_EQ(MousePos(ax()).x, 0);
}

// --- writing back ---

TEST_F(AxTest, ReadAndReplaceASentenceMovesTheCaret) {
    auto field = desk.focusTextField("I has a apple.");
    const LightSnapshot snap = ReadFocusedLight(ax());
    ASSERT_EQ(snap.text, "I has a apple.");
    const ContextSnapshot ctx = ReadFocusedContext(ax());
    EXPECT_EQ(ctx.app, "TextEdit");
    EXPECT_EQ(ctx.selection, (Range{true, 14, 0}));

    EXPECT_EQ(ReplaceFocused(ax(), snap.text, "I have an apple.", ctx.selection),
              (ReplaceResult{true, false}));
    EXPECT_EQ(*field->value, "I have an apple.");
    EXPECT_EQ(field->selectedRange, (TextRange{16, 0}));
}

TEST_F(AxTest, ReplacementFindsTheRightOccurrence) {
    struct Case {
        const char* name;
        std::string value;
        std::string source, replacement;
        Range saved;
        std::string want;
        TextRange caret;
    };
    const std::vector<Case> cases = {
        {"saved range picks the first of two",
         "cat sat. cat sat.",
         "cat",
         "dog",
         {true, 0, 3},
         "dog sat. cat sat.",
         {3, 0}},
        {"caret falls back to the last occurrence",
         "cat sat. cat sat.",
         "cat",
         "dog",
         {true, 17, 0},
         "cat sat. dog sat.",
         {12, 0}},
        {"range past the end falls back to search",
         "He go home.",
         "He go home.",
         "He goes home.",
         {true, 40, 11},
         "He goes home.",
         {13, 0}},
        {"astral characters count two units",
         "😀😀 I has a apple.",
         "I has a apple.",
         "I have an apple.",
         {},
         "😀😀 I have an apple.",
         {21, 0}},
        {"empty replacement deletes the source",
         "Keep this. Drop it.",
         " Drop it.",
         "",
         {},
         "Keep this.",
         {10, 0}},
    };
    for (const auto& c : cases) {
        auto field = desk.focusTextField(c.value);
        EXPECT_EQ(ReplaceFocused(ax(), c.source, c.replacement, c.saved),
                  (ReplaceResult{true, false}))
            << c.name;
        EXPECT_EQ(*field->value, c.want) << c.name;
        EXPECT_EQ(field->selectedRange, c.caret) << c.name;
    }
}

TEST_F(AxTest, NothingIsTouchedWhenTheSourceIsGone) {
    struct Case {
        std::string value, source;
    };
    for (const auto& c : std::vector<Case>{{"She has edited it away.", "I has a apple."},
                                           {"", "I has a apple."},
                                           {"Some text.", ""}}) {
        auto field = desk.focusTextField(c.value);
        EXPECT_EQ(ReplaceFocused(ax(), c.source, "x", {true, 0, 3}), ReplaceResult{});
        EXPECT_EQ(*field->value, c.value);
        EXPECT_EQ(field->valueWrites, 0);
        EXPECT_EQ(field->rangeWrites, 0);
    }
    fax().focus(nullptr);
    EXPECT_EQ(ReplaceFocused(ax(), "a", "b", {}), ReplaceResult{});
}

TEST_F(AxTest, RefusedWriteSelectsTheSourceAndThePasteReplacesIt) {
    auto field = desk.focusTextField("Intro. 😀 I has a apple. Outro.");
    field->refusesWrites = true;
    field->refusesRangeEdits = true;
    EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", {}),
              (ReplaceResult{false, true}));
    EXPECT_EQ(field->selectedRange, (TextRange{10, 14}));
    EXPECT_EQ(*field->value, "Intro. 😀 I has a apple. Outro.");

    appkit::ShellServices shell(desk.platform().shell, mask);
    shell.PasteText("I have an apple.");
    EXPECT_EQ(*field->value, "Intro. 😀 I have an apple. Outro.");
    EXPECT_EQ(shell.ClipboardString(), "") << "the pasted text is our own copy";

    // If even the selection cannot be placed, a paste would land elsewhere.
    auto stubborn = desk.focusTextField("I has a apple. More.");
    stubborn->refusesWrites = true;
    stubborn->refusesRangeEdits = true;
    stubborn->refusesSelection = true;
    EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", {}), ReplaceResult{});
}

// How applications answer writes, and what must come of it: the sentence
// corrected exactly where it was, by the gentlest write that really held,
// or a paste over the selected source; never a success that did not happen.
TEST_F(AxTest, EveryWriteIsReadBackAndFallsThroughToPaste) {
    const std::string before = "Intro 😀 one. I has a apple. Outro.";
    const std::string after = "Intro 😀 one. I have an apple. Outro.";
    const Range saved{true, 14, 14};  // "Intro ", 😀 (2 units), " one. "
    struct Case {
        const char* name;
        std::function<void(platform::fake::Node&)> app;
        ReplaceResult result;
        int rangeEdits, valueWrites;
    };
    const std::vector<Case> cases = {
        {"takes range edits", [](auto&) {}, {true, false}, 1, 0},
        {"refuses range edits", [](auto& n) { n.refusesRangeEdits = true; }, {true, false}, 0, 1},
        {"acknowledges writes and ignores them",
         [](auto& n) { n.ignoresWrites = true; },
         {false, true},
         0,
         0},
        {"refuses every write",
         [](auto& n) {
             n.refusesRangeEdits = true;
             n.refusesWrites = true;
         },
         {false, true},
         0,
         0},
        // The half edit is undone by a whole write, then the whole write holds.
        {"deletes but loses the insertion",
         [](auto& n) { n.dropsInsertions = true; },
         {true, false},
         1,
         2},
        {"range edit lands off by the emoji",
         [](auto& n) { n.rangeInCodePoints = true; },
         {true, false},
         1,
         2},
    };
    for (const auto& c : cases) {
        auto field = desk.focusTextField(before);
        c.app(*field);
        EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", saved, {}), c.result)
            << c.name;
        EXPECT_EQ(field->rangeEdits, c.rangeEdits) << c.name;
        EXPECT_EQ(field->valueWrites, c.valueWrites) << c.name;
        if (c.result.replaced) {
            EXPECT_EQ(*field->value, after) << c.name;
            EXPECT_EQ(field->selectedRange, (TextRange{30, 0})) << c.name;
            continue;
        }
        EXPECT_EQ(*field->value, before) << c.name;
        EXPECT_EQ(field->selectedRange, (TextRange{14, 14})) << c.name << ": source selected";
        appkit::ShellServices shell(desk.platform().shell, mask);
        shell.PasteText("I have an apple.");
        EXPECT_EQ(*field->value, after) << c.name;
    }
}

// Only the words that differ are edited; a cut inside a character would
// show as a wrong read-back and a needless whole-value write.
TEST_F(AxTest, TheRangeEditCoversOnlyTheChangedCharacters) {
    struct Case {
        std::string source, replacement;
    };
    for (const auto& c : std::vector<Case>{{"I has a apple.", "I have an apple."},
                                           {"Un cafe noir.", "Un café noir."},
                                           {"Yes 😀 done.", "Yes 😁 done."},
                                           {"Voilé.", "Voil©."},
                                           {"Same words.", "Same words."},
                                           {"Drop the the word.", "Drop the word."}}) {
        auto field = desk.focusTextField("😀 " + c.source + " Tail.");
        EXPECT_EQ(ReplaceFocused(ax(), c.source, c.replacement, {}, {}),
                  (ReplaceResult{true, false}))
            << c.source;
        EXPECT_EQ(*field->value, "😀 " + c.replacement + " Tail.") << c.source;
        EXPECT_EQ(field->valueWrites, 0) << c.source;
        EXPECT_EQ(field->rangeEdits, c.source == c.replacement ? 0 : 1) << c.source;
    }
}

// The paste covers only the words the correction changes, selected in
// UTF-16 units after an emoji, and counts once the value reads as planned.
TEST_F(AxTest, APasteGoesOverJustTheChangedWordsAndIsReadBack) {
    struct Case {
        std::string source, replacement;
        std::string pasted, selected;
        TextRange selection;
    };
    for (const auto& c : std::vector<Case>{
             {"I has a apple.", "I have an apple.", "ve an", "s a", {7, 3}},
             {"I have apple.", "I have an apple.", "n a", "", {11, 0}},
             {"Yes 😀 done.", "Yes 😁 done.", "😁", "😀", {7, 2}}}) {
        auto field = desk.focusTextField("😀 " + c.source + " Tail.");
        auto plan = SelectChangeForPaste(ax(), c.source, c.replacement, {});
        ASSERT_TRUE(plan) << c.source;
        EXPECT_EQ(plan->text, c.pasted) << c.source;
        EXPECT_EQ(plan->selected, c.selected) << c.source;
        EXPECT_EQ(field->selectedRange, c.selection) << c.source;
        EXPECT_EQ(CheckPaste(ax(), *plan), PasteCheck::Unchanged) << c.source;
        ASSERT_TRUE(field->typeOverSelection(plan->text));
        EXPECT_EQ(CheckPaste(ax(), *plan), PasteCheck::Landed) << c.source;
        EXPECT_EQ(*field->value, "😀 " + c.replacement + " Tail.") << c.source;
        EXPECT_EQ(field->selectedRange, (TextRange{3 + base::utf16Len(c.replacement), 0})) << c.source;
        EXPECT_EQ(field->valueWrites + field->rangeEdits, 0) << c.source;
    }
}

TEST_F(AxTest, NoPasteIsPlannedWhereNoneCanDoTheEdit) {
    // A paste cannot delete, and a source that is not there is not guessed.
    for (const auto& [source, replacement] :
         std::vector<std::pair<std::string, std::string>>{{"Drop the the word.", "Drop the word."},
                                                          {"Not here.", "Not there."}}) {
        auto field = desk.focusTextField("Keep. Drop the the word.");
        field->selectedRange = TextRange{0, 0};
        EXPECT_FALSE(SelectChangeForPaste(ax(), source, replacement, {})) << source;
        EXPECT_EQ(*field->value, "Keep. Drop the the word.") << source;
    }
    auto field = desk.focusTextField("Keep. I has a apple.");
    field->refusesSelection = true;
    EXPECT_FALSE(SelectChangeForPaste(ax(), "I has a apple.", "I have an apple.", {}))
        << "a paste without its selection would land at the caret";
}

TEST_F(AxTest, ATextChangedOtherwiseIsNotTakenForThePaste) {
    auto field = desk.focusTextField("Keep. I has a apple.");
    auto plan = SelectChangeForPaste(ax(), "I has a apple.", "I have an apple.", {});
    ASSERT_TRUE(plan);
    field->value = "Keep. I has a apple. And more";
    EXPECT_EQ(CheckPaste(ax(), *plan), PasteCheck::Other);
}

TEST_F(AxTest, AHalfEditThatCannotBeUndoneIsAFailure) {
    auto field = desk.focusTextField("Keep. I has a apple.");
    field->dropsInsertions = true;
    field->refusesWrites = true;
    EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", {}, {}), ReplaceResult{});
}

TEST_F(AxTest, ASelectionThatMovedNeverRewritesAnotherCopy) {
    const std::string text = "😀 Go now. Stop. Go now.";
    struct Case {
        const char* name;
        Range saved;
        ReplaceResult result;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"the first copy, as saved", {true, 3, 7}, {true, false}, "😀 Go on now. Stop. Go now."},
        {"the second copy, as saved", {true, 17, 7}, {true, false}, "😀 Go now. Stop. Go on now."},
        // Offsets from an application that counted the emoji once.
        {"a stale selection between two copies", {true, 2, 7}, {}, text},
        {"the caret only: the last copy",
         {true, 24, 0},
         {true, false},
         "😀 Go now. Stop. Go on now."},
    };
    for (const auto& c : cases) {
        auto field = desk.focusTextField(text);
        EXPECT_EQ(ReplaceFocused(ax(), "Go now.", "Go on now.", c.saved, {}), c.result) << c.name;
        EXPECT_EQ(*field->value, c.want) << c.name;
    }
}

TEST_F(AxTest, ValuelessElementIsOnlyEverPastedOverItsExactSelection) {
    auto field = fax().add(Role::TextField, fax().add(Role::Application));
    field->selectedTextOverride = "I has a apple.";  // no value exposed
    fax().focus(field);
    EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", {true, 0, 14}),
              (ReplaceResult{false, true}));
    EXPECT_EQ(field->valueWrites + field->rangeWrites, 0) << "the selection is left as it is";

    field->selectedTextOverride = "Intro. I has a apple.";
    EXPECT_EQ(ReplaceFocused(ax(), "I has a apple.", "I have an apple.", {true, 7, 14}),
              ReplaceResult{})
        << "a partial match could replace other text";
}

}  // namespace
}  // namespace mivra::ax

namespace mivra::ax {
namespace {

// The tail read must cut the same sentence the whole value gives, or one that
// is refused as too long exactly when the whole value's is.
TEST_F(AxTest, TailReadCutsTheSentenceTheWholeValueGives) {
    std::string filler;
    for (int i = 0; i < 4000; ++i) filler += "The cat sat on the mat. ";
    std::string longSentence = "Done. ";
    for (int i = 0; i < 300; ++i) longSentence += "word ";
    std::string cjk;
    for (int i = 0; i < 3000; ++i) cjk += "你好。";
    const std::vector<std::string> values = {
        "I has a apple.",
        filler + "I has a apple.",
        filler + "I has a apple. \n ",             // nothing after the last boundary
        filler + "I has a apple",                  // still being typed
        filler + longSentence + "end.",            // a sentence longer than the window
        std::string(100000, 'a') + " tail.",       // no boundary at all before the last
        cjk + "I has a apple 😀.",                  // wide characters up to the end
    };
    const langdet::Limits lim{60, 64, 2, 0, 0};
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    for (const auto& v : values) {
        field->value = v;
        const TailSnapshot tail = ReadFocusedTail(ax(), 64, false);
        EXPECT_EQ(tail.reason, SkipReason::None);
        EXPECT_LT(tail.text.size(), 5000u) << "the tail stays small";
        EXPECT_EQ(tail.whole, tail.text == v);
        const std::string fromTail = langdet::ExtractSentence(tail.text);
        const std::string fromWhole = langdet::ExtractSentence(ReadFocusedLight(ax()).text);
        if (fromWhole.size() <= static_cast<std::size_t>(lim.MaxChars)) {
            EXPECT_EQ(fromTail, fromWhole) << v.substr(v.size() - std::min<std::size_t>(v.size(), 40));
        } else {
            EXPECT_EQ(langdet::Check(fromTail, lim), langdet::VerdictReject);
        }
    }
    field->value = "I has a apple.";
    field->selectedRange = TextRange{0, 5};
    EXPECT_EQ(ReadFocusedTail(ax(), 64, false).selection, "") << "not asked for";
    EXPECT_EQ(ReadFocusedTail(ax(), 64, true).selection, "I has");
}


// The typed trigger judges the sentence finished at the caret, wherever in
// the document it is; `|` marks the caret in each value.
TEST_F(AxTest, TheSentenceAtTheCaretIsTheOneTyped) {
    struct Case {
        const char* name;
        std::string value;  // with one '|'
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

TEST_F(AxTest, TheCaretReadIsBoundedByTheSentenceNotTheDocument) {
    std::string filler;
    for (int i = 0; i < 4000; ++i) filler += "The cat sat on the mat. ";
    auto field = fax().add(Role::TextArea, fax().add(Role::Application));
    fax().focus(field);
    field->value = "She go home." + filler;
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
        const auto plan = PlanChange(*element, s, "I have an apple.", c.from,
                                     c.from + base::utf16Len(s));
        ASSERT_EQ(plan.has_value(), c.found.has_value()) << c.name;
        if (!plan) continue;
        EXPECT_EQ(plan->from, *c.found) << c.name;
        EXPECT_EQ(plan->oldPart, "s a") << c.name;
        EXPECT_EQ(plan->newPart, "ve an") << c.name;
        EXPECT_EQ(plan->partFrom, *c.found + 4) << c.name;
        EXPECT_EQ(plan->delta, 2) << c.name;
    }
}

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
        field->role = Role::TextArea;
        field->value = before;
        c.setup(*field);
        auto element = ax().focusedElement();
        const auto plan = PlanChange(*element, s, "I have an apple.", 5, 5 + 14);
        ASSERT_TRUE(plan) << c.name;
        const std::int64_t length = base::utf16Len(before);
        EXPECT_EQ(WriteChange(*element, *plan, length, s, {}), c.written) << c.name;
        EXPECT_EQ(*field->value, c.written ? "Top. I have an apple. More typed" : before)
            << c.name << ": a refused write leaves the text as it was";
    }
    // The caret behind the sentence moves with it; one before it stays.
    field->value = before;
    const auto plan = PlanChange(*ax().focusedElement(), s, "I have an apple.", 5, 19);
    ASSERT_TRUE(plan);
    EXPECT_EQ(MapCaret(30, *plan), 32);
    EXPECT_EQ(MapCaret(3, *plan), 3);
    EXPECT_EQ(MapCaret(10, *plan), 21) << "inside: after the replacement";
}

}  // namespace
}  // namespace mivra::ax
