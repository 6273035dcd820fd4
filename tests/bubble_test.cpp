#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "appkit/ui_events.hpp"
#include "ax/ax.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "bubble/controller.hpp"
#include "bubble/diff.hpp"
#include "bubble/geometry.hpp"
#include "bubble/label_spans.hpp"
#include "bubble/layout.hpp"
#include "platform/fake/desktop.hpp"

using namespace mivra::bubble;

TEST(BubbleGeometry, LabelHeightIsRoundedUpAndWidthKeptAsMeasured) {
    EXPECT_EQ(labelSize(101.37, 16.2), (Size{101.37, 17}));
    EXPECT_EQ(labelSize(0, 0), (Size{0, 0}));
    EXPECT_EQ(labelSize(278, 32), (Size{278, 32}));
}

TEST(BubbleGeometry, PanelSizeFollowsTheWiderRowWithinLimits) {
    struct Case {
        const char* name;
        Size upper;
        std::optional<Size> lower;
        double p, q;
        bool upperButton = true, lowerButton = true;
    };
    const std::vector<Case> cases = {
        {"narrow texts give the minimum width", {100, 17}, Size{150, 17}, 240, 17 + 17 + 4 + 74},
        {"no lower row: no gap counted", {100, 17}, std::nullopt, 240, 17 + 74},
        {"upper row decides", {200, 34}, Size{120, 17}, 282, 34 + 17 + 4 + 74},
        {"lower row decides", {150, 17}, Size{210, 34}, 292, 17 + 34 + 4 + 74},
        {"an oversized measurement is capped", {300, 17}, std::nullopt, 360, 91},
        {"exactly at the lower limit", {158, 17}, std::nullopt, 240, 91},
        // An analysis has no row button: its text wraps wider and the panel
        // ends 12 points after it, as wide as a correction's at most.
        {"no row button: only the margins", {300, 51}, std::nullopt, 324, 51 + 74, false, false},
        {"no row button, widest text", {336, 51}, std::nullopt, 360, 51 + 74, false, false},
        {"button beside the upper row only", {200, 17}, Size{250, 17}, 282, 112, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelMetrics m = sizePanel(c.upper, c.lower, c.upperButton, c.lowerButton);
        EXPECT_EQ(m.width, c.p);
        EXPECT_EQ(m.height, c.q);
        EXPECT_EQ(m.lowerShown, c.lower.has_value());
    }
}

TEST(BubbleGeometry, LabelsSitAboveTheBottomBarWithTheUpperRowAboveTheLower) {
    PanelMetrics both = sizePanel({100, 34}, Size{80, 17});
    EXPECT_EQ(both.lowerOrigin, (Point{12, 38}));
    EXPECT_EQ(both.upperOrigin, (Point{12, 38 + 17 + 4}));

    PanelMetrics alone = sizePanel({100, 34}, std::nullopt);
    EXPECT_EQ(alone.upperOrigin, (Point{12, 38}));
    EXPECT_EQ(alone.lower, (Size{0, 0}));
}

TEST(BubbleGeometry, PlacementPrefersAboveAndLeftAlignedAndFallsBackPerAxis) {
    const Frame screen{0, 0, 1440, 900};  // top = 900, right = 1440
    const Size panel{240, 120};
    struct Case {
        const char* name;
        Frame focused;  // top-left global
        Point origin;   // bottom-left
    };
    const std::vector<Case> cases = {
        {"room above: 8 points above the element's top", {300, 500, 400, 20}, {300, 408}},
        // Element top 100 below the screen top < Q + 12 = 132: below the element.
        {"near the top: below the element", {300, 100, 400, 20}, {300, 900 - 120 - 8 - 120}},
        // Preferred top edge at exactly 4 below the screen's top still fits.
        {"just fits above", {300, 132, 400, 20}, {300, 776}},
        {"near the right edge: against it", {1300, 500, 100, 20}, {1440 - 240 - 4, 408}},
        {"web content: 8 points above the pointer", {640, 450, 1, 1}, {640, 458}},
        {"tall element: pinned at 4", {0, 2, 300, 895}, {4, 4}},
        {"left of the screen: raised to 4", {-50, 500, 10, 10}, {4, 408}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placePanel(screen, c.focused, panel), c.origin);
    }
}

TEST(BubbleGeometry, PlacementUsesTheScreenFrameOrigin) {
    // A main screen whose frame does not start at (0, 0).
    const Frame screen{100, 50, 800, 600};  // top = 650, right = 900
    EXPECT_EQ(placePanel(screen, {700, 300, 50, 20}, {240, 100}), (Point{900 - 240 - 4, 358}));
}

TEST(BubbleGeometry, FlipYConvertsBetweenTopLeftAndBottomLeftBothWays) {
    EXPECT_EQ(flipY(100, 900), 800);
    EXPECT_EQ(flipY(flipY(123.5, 900), 900), 123.5);
}

TEST(BubblePointer, BitsAccumulateUntilTakenAndHidingForgetsThem) {
    PointerTracker t;
    EXPECT_EQ(t.take(), 0);
    t.entered();
    EXPECT_TRUE(t.inside());
    t.exited();
    EXPECT_FALSE(t.inside());
    EXPECT_EQ(t.take(), BubbleMouseEntered | BubbleMouseExited);
    EXPECT_EQ(t.take(), 0);

    t.entered();
    t.exited();
    t.reset();  // hiding: a pending leave is not reported later
    EXPECT_EQ(t.take(), 0);
    EXPECT_FALSE(t.inside());
}

TEST(BubbleDrag, MovesTheWindowByThePointerWithTheVerticalSignFlipped) {
    DragTracker d;
    EXPECT_FALSE(d.moveTo({10, 10}).has_value());  // no drag without a press
    d.begin({500, 300}, {480, 560});
    EXPECT_EQ(d.moveTo({530, 320}), (Point{510, 540}));  // pointer down 20: window down 20
    EXPECT_EQ(d.moveTo({470, 250}), (Point{450, 610}));
    d.end();
    EXPECT_FALSE(d.moveTo({600, 600}).has_value());
}

namespace {

TextMeasures measures(double u, double v, double l, double m, double p) {
    return {.upperHeight = u,
            .upperWidth = v,
            .lowerHeight = l,
            .lowerWidth = m,
            .panelWidth = p,
            .lowerShown = l > 0};
}

}  // namespace

TEST(BubbleLayout, ButtonsFollowTheMeasuredTexts) {
    const TextMeasures m = measures(34, 180, 17, 120, 262);
    ButtonLayout b = layoutButtons(m, 3, 1, "Apply", "Copy");
    const double yt = 38 + 17 + 4 + 34 + 6;
    EXPECT_EQ(b[kTabCorrect].frame, (Frame{12, yt, 64, 22}));
    EXPECT_EQ(b[kTabAnalyze].frame, (Frame{82, yt, 70, 22}));
    EXPECT_EQ(b[kClose].frame, (Frame{262 - 36, yt, 24, 22}));
    EXPECT_EQ(b[kCopy].frame, (Frame{12, 8, 48, 24}));
    EXPECT_EQ(b[kSettings].frame, (Frame{66, 8, 72, 24}));
    EXPECT_EQ(b[kRow0].frame, (Frame{196, 17 + 38 + 4 + 5, 54, 24}));
    EXPECT_EQ(b[kRow1].frame, (Frame{136, 38 - 3.5, 54, 24}));
    EXPECT_EQ(b[kRow0].title, "Apply");
    EXPECT_EQ(b[kRow1].title, "Copy");
    for (int id : {kTabCorrect, kTabAnalyze, kRow0, kRow1, kCopy, kSettings, kClose}) {
        EXPECT_FALSE(b[id].hidden) << id;
    }
}

TEST(BubbleLayout, TabMaskAndActiveTabDecideVisibilityAndState) {
    const TextMeasures m = measures(17, 100, 0, 0, 240);
    ButtonLayout one = layoutButtons(m, 1, 1, "Apply", "");
    EXPECT_EQ(one[kTabCorrect].frame->x, 12);
    EXPECT_FALSE(one[kTabCorrect].hidden);
    EXPECT_TRUE(one[kTabAnalyze].hidden);
    EXPECT_FALSE(one[kTabAnalyze].frame.has_value());  // a hidden tab keeps its frame
    EXPECT_EQ(one[kTabCorrect].on, true);
    EXPECT_EQ(one[kTabAnalyze].on, false);

    ButtonLayout two = layoutButtons(m, 3, 2, "", "");
    EXPECT_EQ(two[kTabAnalyze].frame->x, 82);
    EXPECT_EQ(two[kTabCorrect].on, false);
    EXPECT_EQ(two[kTabAnalyze].on, true);

    // Only the Analyze tab visible: it takes the first slot.
    ButtonLayout analyzeOnly = layoutButtons(m, 2, 2, "", "");
    EXPECT_EQ(analyzeOnly[kTabAnalyze].frame->x, 12);
}

TEST(BubbleLayout, EmptyRowLabelsHideTheirButtons) {
    const TextMeasures m = measures(17, 100, 0, 0, 240);
    ButtonLayout b = layoutButtons(m, 1, 1, "Apply", "");
    EXPECT_FALSE(b[kRow0].hidden);
    EXPECT_TRUE(b[kRow1].hidden);
    ButtonLayout none = layoutButtons(m, 1, 1, "", "");
    EXPECT_TRUE(none[kRow0].hidden);
}

TEST(BubbleLayout, TheTabRowSitsAsFarBelowThePanelTopWithOrWithoutALowerText) {
    // A correction with its translation, one without, and an analysis (no
    // lower text, no row buttons): the tab row and the close button keep the
    // same distance from the panel's top edge, and the upper row button stays
    // centred on its text.
    struct Case {
        const char* name;
        Size upper;
        std::optional<Size> lower;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"correction with translation", {180, 34}, Size{120, 17}, "Apply"},
        {"correction alone", {100, 17}, std::nullopt, "Apply"},
        {"analysis", {330, 85}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool button = *c.label != 0;
        const PanelMetrics p = sizePanel(c.upper, c.lower, button, button);
        const TextMeasures m = {.upperHeight = p.upper.height,
                                .upperWidth = p.upper.width,
                                .lowerHeight = p.lower.height,
                                .lowerWidth = p.lower.width,
                                .panelWidth = p.width,
                                .lowerShown = p.lowerShown};
        ButtonLayout b = layoutButtons(m, 3, 1, c.label, c.label);
        EXPECT_EQ(p.height - (tabRowY(m) + 22), 8);
        EXPECT_EQ(b[kClose].frame->y, tabRowY(m));
        EXPECT_EQ(b[kClose].frame->x, p.width - 36);
        const double upperCentre = p.upperOrigin.y + p.upper.height * 0.5;
        EXPECT_EQ(b[kRow0].frame->y + 12, upperCentre);
        EXPECT_EQ(b[kRow0].hidden, !button);
    }
}

TEST(WordDiff, MarksChangedWordsAsInTheWorkedExamples) {
    struct Case {
        std::string source, corrected;
        std::vector<Span> want;
    };
    const std::vector<Case> cases = {
        {"I has a apple.", "I have an apple.", {{2, 7}}},
        {"a b", "b a", {{2, 1}}},  // a tie skips the source word first
        {"Hello world", "Hello, world!", {}},
        {"the cat", "The cat", {{0, 3}}},
        {"", "Hello", {}},
        {"Hello", " \t\n", {}},
        {"Same text.", "Same text.", {}},
        {"one  two\tthree", "one two\nthree", {}},  // only separators differ
        {"x y", "new words here.", {{0, 15}}},
        {"I see a cat and a dog", "I saw a cat and the dog", {{2, 3}, {16, 3}}},
        {"I go", "I go there now.", {{5, 10}}},         // trailing punctuation included
        {"😀 I has it", "😀 I have it", {{5, 4}}},        // above U+FFFF counts two units
        {"é 中 I has it", "é 中 I have it", {{6, 4}}},  // two- and three-byte characters count one
        {"no\u00A0break here", "no break here", {{0, 8}}},  // no-break space joins words
        {"\u2014quoted\u2026 (yes)", "\u201Cquoted\u201D yes", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSpans(DiffSpans(c.source, c.corrected)), FormatSpans(c.want))
            << c.source << " -> " << c.corrected;
    }
}

TEST(WordDiff, TokenizesOnAsciiSeparatorsAndStripsEdgePunctuation) {
    std::vector<wordTok> words = tokenizeWords("  (It's)\v\"well-known\"\f--\r\n");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].norm, "It's");
    EXPECT_EQ(words[0].start, 2u);
    EXPECT_EQ(words[0].end, 8u);
    EXPECT_EQ(words[1].norm, "well-known");
    EXPECT_EQ(words[2].norm, "");
    EXPECT_TRUE(tokenizeWords("").empty());
    EXPECT_TRUE(tokenizeWords(" \t\r\n\v\f").empty());

    EXPECT_EQ(normalizeWord("\u2013\u201C[{Word}]!?\u201D\u2013"), "Word");
    EXPECT_EQ(normalizeWord("\u3000word\u00A0"), "\u3000word\u00A0");  // not punctuation
    EXPECT_EQ(normalizeWord("..."), "");
    EXPECT_EQ(normalizeWord("\xE2\x80word"), "\xE2\x80word");  // a cut-off mark stays

    EXPECT_TRUE(isSpaceByte(' '));
    EXPECT_TRUE(isSpaceByte('\v'));
    EXPECT_FALSE(isSpaceByte(0xA0));
    EXPECT_FALSE(isSpaceByte(0x1C));
}

TEST(WordDiff, PunctuationOnlyWordsEqualEachOther) {
    // "--" and "..." both normalise to "" and so count as the same word.
    EXPECT_EQ(FormatSpans(DiffSpans("wait -- now", "wait ... now")), "[]");
}

TEST(WordDiff, MeasuresUtf16UnitsWithIllFormedBytesAsReplacement) {
    EXPECT_EQ(utf16Len(""), 0);
    EXPECT_EQ(utf16Len("a😀é中"), 5);
    EXPECT_EQ(utf16Len("\xFF\xE3\x80"), 2);
    EXPECT_EQ(FormatSpans(DiffSpans("\xFF x", "\xFF\xE3\x80 y")), "[{0 4}]");
}

TEST(WordDiff, FormatsSpansForLogLines) {
    EXPECT_EQ(FormatSpans({}), "[]");
    EXPECT_EQ(FormatSpans({{2, 7}}), "[{2 7}]");
    EXPECT_EQ(FormatSpans({{2, 7}, {12, 3}}), "[{2 7} {12 3}]");
}

TEST(WordDiff, HugeTextsAreComparedWithinBoundedMemory) {
    std::string source, corrected = "x";
    for (int i = 0; i < 5000; ++i) {
        source += " w";
        corrected += " w";
    }
    // A common beginning needs no table at all.
    EXPECT_EQ(FormatSpans(DiffSpans(source, source + " z")), "[{10001 1}]");
    // Past the table limit everything after it counts as changed.
    EXPECT_EQ(FormatSpans(DiffSpans(source, corrected)), "[{0 10001}]");
}

TEST(WordDiff, LcsMarksOnlyTheCorrectedSide) {
    std::vector<bool> marks = lcsMatch(tokenizeWords("a b c d"), tokenizeWords("x b d y"));
    EXPECT_EQ(marks, (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(lcsMatch({}, tokenizeWords("a")), std::vector<bool>{false});
}

// ---------------------------------------------------------------------------
// Highlight spans checked against their text

TEST(BubbleSpans, SpansThatDoNotFitAreSkippedAndReported) {
    const std::vector<Span> spans = {{2, 7}, {-1, 2}, {3, 0}, {10, 7}, {10, 6}};
    SpanCheck c = checkSpans(16, spans);
    EXPECT_EQ(c.kept, (std::vector<mivra::platform::HighlightSpan>{{2, 7}, {10, 6}}));
    EXPECT_EQ(c.report,
              "[bubble] set_label total=16 diffs=5: [2,9) [-1,1)(skip) [3,3)(skip) "
              "[10,17)(skip) [10,16)\n");

    EXPECT_EQ(checkSpans(16, {}).report, "");
    // A length that would overflow the end is rejected, not wrapped into range.
    const std::vector<Span> huge = {{5, INT64_MAX}};
    EXPECT_TRUE(checkSpans(16, huge).kept.empty());
}

// ---------------------------------------------------------------------------
// The controller on the fake desktop

namespace {

using mivra::appkit::UiEventMask;
using mivra::base::ManualClock;
using mivra::platform::ButtonStyle;
using mivra::platform::fake::Desktop;
using mivra::platform::fake::WidgetPtr;

class BubbleControllerTest : public ::testing::Test {
  protected:
    BubbleControllerTest() { bubble.Init(); }

    WidgetPtr button(int tag) { return desk.widgets().findByTag(tag); }
    mivra::platform::fake::FakeBubblePanel& panel() { return desk.bubble(); }

    void showCorrection(int tabs = 3, int active = 1, std::string_view label0 = "Apply",
                        std::string_view label1 = "Apply") {
        const auto spans = DiffSpans("I has a apple.", "I have an apple.");
        bubble.Show("I have an apple.", "我有一个苹果。", false, spans, 300, 500, 400, 20, tabs,
                    active, label0, label1);
    }

    UiEventMask mask;
    Desktop desk{mask};
    ManualClock clock;
    Controller bubble{desk.bubble(), desk.widgets(), clock};
};

}  // namespace

TEST_F(BubbleControllerTest, ACorrectionShowsWithEveryButtonWhereTheLayoutTablePutsIt) {
    mivra::base::OutputCapture out;
    showCorrection();

    EXPECT_EQ(out.text(),
              "[bubble] Show en=\"I have an apple.\" zh=\"我有一个苹果。\" green=false "
              "diffs=[{2 7}]\n");

    // The fake lays text out at 7 points per Latin and 13 per CJK character,
    // 17 points per line: V = 112, U = 17, M = 91, L = 17.
    EXPECT_EQ(panel().upper.text, "I have an apple.");
    EXPECT_EQ(panel().upper.spans, (std::vector<mivra::platform::HighlightSpan>{{2, 7}}));
    EXPECT_FALSE(panel().upper.green);
    EXPECT_EQ(panel().lower.text, "我有一个苹果。");
    EXPECT_FALSE(panel().lower.hidden);
    EXPECT_EQ(panel().lower.origin, (Point{12, 38}));
    EXPECT_EQ(panel().upper.origin, (Point{12, 38 + 17 + 4}));

    // P = max(112, 91) + 82 raised to 240; Q = 17 + 17 + 4 + 74 = 112. The
    // element's top is far from the screen's top: 8 points above it.
    EXPECT_TRUE(bubble.Visible());
    EXPECT_EQ(panel().frame, (Frame{300, 900 - 500 + 8, 240, 112}));

    const double yt = 38 + 17 + 4 + 17 + 6;
    struct Expect {
        int tag;
        std::string title;
        Frame frame;
        ButtonStyle style;
        double fontSize;
    };
    const std::vector<Expect> table = {
        {5001, "Correct", {12, yt, 64, 22}, ButtonStyle::Inline, 11},
        {5003, "Analyze", {82, yt, 70, 22}, ButtonStyle::Inline, 11},
        {2006, "Apply", {112 + 16, 17 + 42 + (17 - 24) * 0.5, 54, 24}, ButtonStyle::Push, 0},
        {2007, "Apply", {91 + 16, 38 + (17 - 24) * 0.5, 54, 24}, ButtonStyle::Push, 0},
        {2003, "Copy", {12, 8, 48, 24}, ButtonStyle::Push, 0},
        {2005, "Settings", {66, 8, 72, 24}, ButtonStyle::Push, 0},
        {5004, "\u2715", {240 - 36, yt, 24, 22}, ButtonStyle::Inline, 13},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.title);
        WidgetPtr b = button(e.tag);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->title, e.title);
        EXPECT_EQ(b->frame, e.frame);
        EXPECT_EQ(b->style, e.style);
        EXPECT_EQ(b->fontSize, e.fontSize);
        EXPECT_FALSE(b->isDefault);
        EXPECT_TRUE(b->onScreen());
    }
    EXPECT_TRUE(button(5001)->selected);
    EXPECT_FALSE(button(5003)->selected);

    // Clicking the buttons raises their bits once events are dispatched.
    ASSERT_TRUE(button(2006)->click());
    ASSERT_TRUE(button(5004)->click());
    desk.shell().flush();
    EXPECT_EQ(mask.Poll(), mivra::appkit::EvApplyRow0 | mivra::appkit::EvBubbleClose);
}

TEST_F(BubbleControllerTest, InitBuildsThePanelAndTheSevenButtonsOnce) {
    bubble.Init();
    EXPECT_EQ(panel().buildCalls, 1);
    ASSERT_TRUE(panel().content);
    EXPECT_EQ(panel().content->children.size(), 7u);
    EXPECT_FALSE(bubble.Visible());
}

TEST_F(BubbleControllerTest, TabMaskAndActiveTabChooseTabs) {
    showCorrection(3, 1);
    const Frame analyzeFrame = button(5003)->frame;
    EXPECT_EQ(analyzeFrame.x, 82);

    bubble.Show("Only one tab", "", false, {}, 300, 500, 400, 20, 1, 1, "Apply", "");
    EXPECT_FALSE(button(5001)->hidden);
    EXPECT_EQ(button(5001)->frame.x, 12);
    EXPECT_TRUE(button(5003)->hidden);
    EXPECT_EQ(button(5003)->frame, analyzeFrame);  // a hidden tab keeps its frame

    bubble.Show("Analysis", "", false, {}, 300, 500, 400, 20, 3, 2, "", "");
    EXPECT_EQ(bubble.ActiveTab(), 2);
    EXPECT_FALSE(button(5001)->selected);
    EXPECT_TRUE(button(5003)->selected);
    EXPECT_TRUE(button(2006)->hidden);
    EXPECT_TRUE(button(2007)->hidden);
}

TEST_F(BubbleControllerTest, WithoutALowerTextTheLowerRowDisappears) {
    showCorrection();
    bubble.Show("Fine as it is.", "", true, {}, 300, 500, 400, 20, 1, 1, "Apply", "");
    EXPECT_TRUE(panel().lower.hidden);
    EXPECT_TRUE(panel().upper.green);
    EXPECT_EQ(panel().upper.origin, (Point{12, 38}));
    EXPECT_EQ(bubble.Measures().lowerWidth, 0);
    EXPECT_EQ(bubble.Measures().lowerHeight, 0);
    EXPECT_EQ(panel().frame.height, 17 + 74);
    EXPECT_FALSE(button(2006)->hidden);
    EXPECT_TRUE(button(2007)->hidden);
    // No gap between rows to count: the tab row ends 8 points below the top,
    // as it does with a lower text.
    EXPECT_EQ(button(5001)->frame.y, 38 + 17 + 6);
    EXPECT_EQ(panel().frame.height - (button(5001)->frame.y + 22), 8);
}

TEST_F(BubbleControllerTest, AnAnalysisTakesTheRoomOfTheRowButtonItDoesNotHave) {
    const std::string analysis =
        "\"has\" becomes \"have\" after \"I\", and \"a\" becomes \"an\" before the "
        "vowel sound of \"apple\". Both are agreement slips; the meaning stays.";
    using mivra::platform::fake::FakeBubblePanel;
    const Size wide = FakeBubblePanel::measure(analysis, 278 + 58);
    ASSERT_GT(wide.width, 278) << "the text should need more than a correction's line";

    bubble.Show(analysis, "", false, {}, 300, 500, 400, 20, 3, 2, "", "");
    EXPECT_EQ(panel().upper.size.width, 336);
    // 12 points on either side of the text, as much as the close button has.
    EXPECT_EQ(panel().frame.width, wide.width + 24);
    EXPECT_EQ(panel().frame.height, wide.height + 74);
    EXPECT_EQ(button(5004)->frame.x + 24 + 12, panel().frame.width);

    // The same text with a row button still wraps where a correction does.
    bubble.Show(analysis, "", false, {}, 300, 500, 400, 20, 3, 1, "Apply", "");
    EXPECT_EQ(panel().upper.size.width, 278);
    EXPECT_EQ(panel().frame.width, FakeBubblePanel::measure(analysis).width + 82);
}

TEST_F(BubbleControllerTest, RowButtonTitlesHideAndShowTheirButtons) {
    showCorrection(3, 1, "Apply", "");
    bubble.SetRowButtonTitle(0, "");
    EXPECT_TRUE(button(2006)->hidden);
    bubble.SetRowButtonTitle(1, "Copied");
    EXPECT_FALSE(button(2007)->hidden);
    EXPECT_EQ(button(2007)->title, "Copied");
    bubble.SetRowButtonTitle(7, "Copied");  // any row but 1 is the upper one
    EXPECT_FALSE(button(2006)->hidden);
    EXPECT_EQ(button(2006)->title, "Copied");
}

TEST_F(BubbleControllerTest, FadeRunsHalfASecondOnTheInjectedClock) {
    showCorrection();
    EXPECT_FALSE(bubble.FadeStep(clock.now()));  // no fade running
    EXPECT_EQ(panel().alpha, 1.0);

    bubble.StartFadeOut();
    EXPECT_TRUE(bubble.Fading());
    clock.advance(std::chrono::milliseconds(100));
    bubble.StartFadeOut();  // keeps the first start
    clock.advance(std::chrono::milliseconds(150));
    EXPECT_FALSE(bubble.FadeStep(clock.now()));
    EXPECT_DOUBLE_EQ(panel().alpha, 0.5);

    clock.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(bubble.FadeStep(clock.now()));
    EXPECT_DOUBLE_EQ(panel().alpha, 0.5);  // the caller hides; alpha untouched
    bubble.Hide();
    EXPECT_FALSE(bubble.Fading());
    EXPECT_FALSE(bubble.Visible());
    EXPECT_EQ(panel().alpha, 1.0);
}

TEST_F(BubbleControllerTest, ShowOrCancelDuringAFadeRestoresFullOpacity) {
    showCorrection();
    bubble.StartFadeOut();
    clock.advance(std::chrono::milliseconds(300));
    bubble.FadeStep(clock.now());
    EXPECT_LT(panel().alpha, 1.0);
    showCorrection();
    EXPECT_FALSE(bubble.Fading());
    EXPECT_EQ(panel().alpha, 1.0);

    bubble.StartFadeOut();
    clock.advance(std::chrono::milliseconds(100));
    bubble.FadeStep(clock.now());
    bubble.CancelFade();
    EXPECT_FALSE(bubble.Fading());
    EXPECT_EQ(panel().alpha, 1.0);
    EXPECT_FALSE(bubble.FadeStep(clock.now() + std::chrono::seconds(1)));
}

TEST_F(BubbleControllerTest, SpansThatDoNotFitTheUpperTextAreDroppedAndLogged) {
    const std::vector<Span> spans = {{0, 1}, {14, 5}};
    ::testing::internal::CaptureStderr();
    bubble.Show("I have apples.", "", false, spans, 300, 500, 400, 20, 1, 1, "Apply", "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[bubble] set_label total=14 diffs=2: [0,1) [14,19)(skip)\n");
    EXPECT_EQ(panel().upper.spans, (std::vector<mivra::platform::HighlightSpan>{{0, 1}}));
}

TEST_F(BubbleControllerTest, PointerBitsComeFromThePanelAndHidingClearsThem) {
    showCorrection();
    panel().pointerEnters();
    EXPECT_TRUE(bubble.MouseInside());
    panel().pointerExits();
    EXPECT_EQ(bubble.ConsumeMouseEvents(), BubbleMouseEntered | BubbleMouseExited);
    EXPECT_EQ(bubble.ConsumeMouseEvents(), 0);

    panel().pointerEnters();
    panel().pointerExits();
    bubble.Hide();
    EXPECT_EQ(bubble.ConsumeMouseEvents(), 0);
    EXPECT_FALSE(bubble.MouseInside());
}

// A correction taller than the screen: the panel is cut to the screen with
// its buttons on it, whichever text is the long one, and the whole texts are
// never laid out.
TEST_F(BubbleControllerTest, ATextTallerThanTheScreenIsCutAndEveryButtonStaysReachable) {
    std::string huge;
    while (huge.size() < 200000) huge += "The same words again and again. ";
    struct Case {
        const char* name;
        std::string upper, lower;
    };
    const std::vector<Case> cases = {
        {"upper", huge, "我有一个苹果。"},
        {"lower", "I have an apple.", huge},
        {"both", huge, huge},
        {"upper alone", huge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivra::base::OutputCapture out;
        bubble.Show(c.upper, c.lower, false, {}, 300, 500, 400, 20, 3, 1, "Apply", "Apply");
        const Frame f = panel().frame;
        EXPECT_LE(f.height, 900 - 2 * kScreenMargin);
        EXPECT_GE(f.y, 0);
        EXPECT_LE(f.y + f.height, 900);
        for (const auto* label : {&panel().upper, &panel().lower}) {
            if (label->hidden) continue;
            EXPECT_LT(label->text.size(), 20000u) << "the label holds what fits, not the answer";
            EXPECT_LE(label->origin.y + label->size.height, f.height);
        }
        if (c.upper.size() > 1000) EXPECT_TRUE(panel().upper.text.ends_with("\u2026"));
        // Every visible button lies wholly inside the panel.
        for (int tag : {5001, 5003, 2006, 2003, 2005, 5004}) {
            WidgetPtr b = button(tag);
            ASSERT_TRUE(b);
            EXPECT_TRUE(b->onScreen()) << tag;
            EXPECT_GE(b->frame.y, 0) << tag;
            EXPECT_LE(b->frame.y + b->frame.height, f.height) << tag;
        }
        if (!c.lower.empty()) {
            const WidgetPtr lowerApply = button(2007);
            EXPECT_LE(lowerApply->frame.y + lowerApply->frame.height, f.height);
        }
        // The log line names the size instead of holding the text.
        EXPECT_LT(out.text().size(), 4000u);
    }
    // On a second, smaller monitor the panel is held to that monitor's work
    // area (bottom-left space; the primary's top is 900).
    using mivra::platform::Screen;
    using mivra::platform::Screens;
    panel().monitors = Screens{900,
                               {Screen{{0, 0, 1440, 900}, {0, 0, 1440, 900}, 1},
                                Screen{{1440, 300, 800, 600}, {1440, 300, 800, 570}, 1}}};
    bubble.Show(huge, "", false, {}, 1600, 100, 400, 20, 3, 1, "Apply", "");
    EXPECT_GE(panel().frame.x, 1440);
    EXPECT_LE(panel().frame.height, 570 - 2 * kScreenMargin);
    EXPECT_GE(panel().frame.y, 300);
    EXPECT_LE(panel().frame.y + panel().frame.height, 870);
    panel().monitors.reset();

    // A text that fits is shown whole, as before.
    showCorrection();
    EXPECT_EQ(panel().upper.text, "I have an apple.");
    EXPECT_EQ(panel().frame.height, 112);
}

TEST(BubbleController, WithoutAPanelShowDoesNothingVisible) {
    UiEventMask mask;
    Desktop desk{mask};
    desk.bubble().failBuild = true;
    ManualClock clock;
    Controller bubble{desk.bubble(), desk.widgets(), clock};
    bubble.Init();
    bubble.Show("Hello.", "你好。", false, {}, 10, 10, 10, 10, 3, 1, "Apply", "Apply");
    EXPECT_FALSE(bubble.Visible());
    EXPECT_EQ(bubble.Measures().panelWidth, 0);
    EXPECT_EQ(desk.bubble().showCount, 0);
}

// The placement rule over the in-memory desktop: what the focused element
// reports when a trigger reads it, and where the panel then goes.
TEST(BubblePlacement, BesideTheSentenceInTallElementsBesideTheFieldOtherwise) {
    using mivra::platform::Rect;
    using mivra::platform::Role;
    using mivra::platform::TextRange;
    using Grid = mivra::platform::fake::Node::TextGrid;
    const Frame screen{0, 0, 1440, 900};  // bottom-left; top = 900
    const Size panel{240, 120};
    const std::string sentence = "She go to school.";  // 17 units
    // A view over most of the screen; its text row r spans y 44 + 20 r .. +20.
    const Frame view{100, 40, 800, 840};
    const Grid viewGrid{{104, 44}, 8, 20, 90};
    struct Case {
        const char* name;
        Frame frame;
        std::optional<Grid> grid;
        std::optional<Rect> bounds;  // what a broken application answers instead
        std::int64_t at;             // where the sentence starts (row 90 * r + column)
        bool ranged;                 // the trigger names the sentence's range
        Point origin;                // bottom-left
    };
    const std::vector<Case> cases = {
        {"short entry: beside the field",
         {200, 300, 400, 24},
         Grid{{204, 302}, 8, 20, 90},
         std::nullopt,
         10,
         true,
         {200, 608}},
        {"three lines tall is still a field",
         {200, 300, 400, 51},
         Grid{{204, 302}, 8, 20, 90},
         std::nullopt,
         10,
         true,
         {200, 608}},
        // Row 0 is too near the screen's top for the panel: below the line.
        {"sentence at the top: below it",
         view,
         viewGrid,
         std::nullopt,
         10,
         true,
         {184, 900 - 64 - 8 - 120}},
        {"sentence in the middle: above it",
         view,
         viewGrid,
         std::nullopt,
         20 * 90 + 10,
         true,
         {184, 900 - 444 + 8}},
        {"sentence at the bottom: above it",
         view,
         viewGrid,
         std::nullopt,
         40 * 90 + 10,
         true,
         {184, 900 - 844 + 8}},
        {"sentence over two lines: above the first",
         view,
         viewGrid,
         std::nullopt,
         20 * 90 + 80,
         true,
         {104, 900 - 444 + 8}},
        // Without the range the caret's box (the sentence's last character).
        {"caret only",
         view,
         viewGrid,
         std::nullopt,
         20 * 90 + 10,
         false,
         {104 + 26 * 8, 900 - 444 + 8}},
        // Some browsers' fields report no frame; a box with height is all
        // there is to go by.
        {"no frame: beside the box",
         {0, 0, 0, 0},
         viewGrid,
         std::nullopt,
         20 * 90 + 10,
         true,
         {184, 900 - 444 + 8}},
        // The view's frame leaves no room either side: pinned, as for any
        // element too tall for the screen.
        {"no extents: the view's frame",
         view,
         std::nullopt,
         std::nullopt,
         20 * 90 + 10,
         true,
         {100, 4}},
        {"zero box", view, viewGrid, Rect{0, 0, 0, 0}, 20 * 90 + 10, true, {100, 4}},
        {"box at the window's origin",
         view,
         viewGrid,
         Rect{0, 0, 8, 20},
         20 * 90 + 10,
         true,
         {100, 4}},
        {"box outside the view",
         view,
         viewGrid,
         Rect{1000, 444, 136, 20},
         20 * 90 + 10,
         true,
         {100, 4}},
        {"box inside out", view, viewGrid, Rect{184, 444, -136, 20}, 20 * 90 + 10, true, {100, 4}},
        // A view reaching below the screen, the box inside it but off screen.
        {"box on no screen",
         {100, 40, 800, 1200},
         viewGrid,
         Rect{184, 950, 136, 20},
         20 * 90 + 10,
         true,
         {100, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivra::platform::fake::FakeAccessibility ax;
        auto field = ax.add(c.frame.height > 30 ? Role::TextArea : Role::TextField);
        field->value = std::string(std::size_t(c.at), 'x') + sentence;
        const std::int64_t units = c.at + std::int64_t(sentence.size());
        field->selectedRange = TextRange{units, 0};
        field->frame = c.frame;
        field->grid = c.grid;
        field->boundsOverride = c.bounds;
        ax.focus(field);

        std::optional<mivra::ax::Range> about;
        if (c.ranged) about = mivra::ax::Range{true, c.at, std::int64_t(sentence.size())};
        const auto ctx = mivra::ax::ReadFocusedContext(ax, about);
        Anchor anchor{{ctx.frame.X, ctx.frame.Y, ctx.frame.W, ctx.frame.H}, std::nullopt};
        if (ctx.text != mivra::ax::Rect{}) {
            anchor.text = Frame{ctx.text.X, ctx.text.Y, ctx.text.W, ctx.text.H};
        }
        EXPECT_EQ(placeBeside(screen, anchor, panel), c.origin);
    }
}

TEST(BubblePlacement, AroundASentenceWithNoRoomEitherSideTheRoomierSideIsUsed) {
    const Frame screen{0, 0, 1440, 900};
    const Frame view{100, 40, 800, 840};
    // 500 high: fits neither above (500 free, less distance and margin) nor
    // below (380 free) the line at y 500..520; against the top it covers the
    // least of it.
    EXPECT_EQ(placeBeside(screen, {view, Frame{184, 500, 136, 20}}, {240, 500}),
              (Point{184, 900 - 4 - 500}));
    // With more room below, pinned at the bottom as always.
    EXPECT_EQ(placeBeside(screen, {view, Frame{184, 380, 136, 20}}, {240, 500}), (Point{184, 4}));
}

// Several monitors, given as the desktop lays them out (top-left global, the
// X root's space): the primary with a 32-point top bar, one right of it, one
// left of it and lower (negative x), and a ×2 one beyond the right one.
TEST(BubblePlacement, OnSeveralMonitorsTheBubbleStaysOnTheMonitorHoldingTheText) {
    const double top = 1080;  // the primary's bottom edge is y = 0 below
    auto bl = [&](Frame r) { return Frame{r.x, flipY(r.y + r.height, top), r.width, r.height}; };
    auto monitor = [&](Frame frame, Frame work, double scale) {
        return Screen{bl(frame), bl(work), scale};
    };
    Screens screens{top,
                    {monitor({0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1),
                     monitor({1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1),
                     monitor({-1280, 100, 1280, 1024}, {-1280, 100, 1280, 1024}, 1),
                     monitor({3200, 0, 1280, 720}, {3200, 0, 1280, 720}, 2)}};
    const Size panel{240, 120};
    struct Case {
        const char* name;
        Frame element;              // top-left global
        std::optional<Frame> text;  // top-left global
        std::size_t monitor;
        Point at;  // the panel's top-left corner, top-left global
    };
    const std::vector<Case> cases = {
        {"sentence on the right monitor",
         {2000, 200, 800, 600},
         Frame{2100, 400, 200, 20},
         1,
         {2100, 400 - 8 - 120}},
        {"near the right monitor's right edge: against that edge",
         {1950, 100, 1200, 800},
         Frame{3100, 400, 60, 20},
         1,
         {3200 - 4 - 240, 272}},
        {"left of the primary, negative x",
         {-1250, 150, 1000, 800},
         Frame{-1200, 600, 100, 20},
         2,
         {-1200, 472}},
        {"near the top of the lower left monitor: below the line",
         {-1250, 150, 1000, 800},
         Frame{-1200, 180, 100, 20},
         2,
         {-1200, 180 + 20 + 8}},
        {"under the primary's top bar: below the line",
         {0, 40, 1000, 900},
         Frame{500, 100, 100, 20},
         0,
         {500, 128}},
        {"on the x2 monitor", {3250, 50, 900, 650}, Frame{3300, 600, 100, 20}, 3, {3300, 472}},
        {"a one-line field on the right monitor",
         {2500, 900, 300, 24},
         std::nullopt,
         1,
         {2500, 772}},
        {"a line across two monitors: the one holding most of it",
         {1000, 100, 1500, 800},
         Frame{1900, 500, 100, 20},
         1,
         {1920 + 4, 372}},
        {"the pointer (web content) over the left monitor",
         {-640, 500, 1, 1},
         std::nullopt,
         2,
         {-640, 500 - 8 - 120}},
        {"a window off every monitor: the nearest",
         {5000, 300, 300, 24},
         std::nullopt,
         3,
         {3200 + 1280 - 4 - 240, 172}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Anchor anchor{c.element, c.text};
        EXPECT_EQ(screenFor(screens, anchor), c.monitor);
        const Point origin = placeOnScreens(screens, anchor, panel);
        EXPECT_EQ((Point{origin.x, flipY(origin.y + panel.height, top)}), c.at);
    }
    EXPECT_EQ(screenFor(screens, Anchor{Frame{}, std::nullopt}), 0u);
}

TEST_F(BubbleControllerTest, TheBubbleGoesOnTheMonitorTheBackendReportsTheTextOn) {
    // The primary at the origin and a second monitor above it: y negative in
    // the top-left space, above the primary's top in the panel's space.
    panel().monitors = Screens{900,
                               {{{0, 0, 1440, 900}, {0, 0, 1440, 900}, 1},
                                {{0, 900, 1920, 1080}, {0, 900, 1920, 1080}, 2}}};
    bubble.Show("Fine.", "", true, {}, 300, -600, 400, 24, 3, 1, "Apply", "Apply");
    const auto f = panel().frame;
    EXPECT_EQ(f.x, 300);
    // 8 points above the field's top at y = -600: its bottom edge at 900 + 600 + 8.
    EXPECT_EQ(f.y, 1508);
}
