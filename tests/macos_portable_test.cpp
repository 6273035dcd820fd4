// The macOS backend's portable arithmetic, checked where it is built: on
// every platform.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "appkit/shell.hpp"
#include "base/utf.hpp"
#include "bubble/geometry.hpp"
#include "platform/macos/ax_roles.hpp"
#include "platform/macos/key_layout.hpp"
#include "platform/macos/pasteboard_items.hpp"
#include "platform/macos/screen_space.hpp"
#include "platform/macos/status_image.hpp"
#include "platform/macos/utf16_text.hpp"

namespace mivra::platform::macos {
namespace {

// A 1440x900 primary display, a 1920x1080 one to its right standing 180
// points lower, and a 1280x800 one stacked above the primary.
const std::vector<Rect> kScreens = {
    {0, 0, 1440, 900}, {1440, -180, 1920, 1080}, {0, 900, 1280, 800}};

TEST(MacScreenSpace, PrimaryHeightIsTheScreenAtTheOrigin) {
    EXPECT_EQ(primaryHeight(kScreens), 900);
    const std::vector<Rect> reordered = {kScreens[2], kScreens[0], kScreens[1]};
    EXPECT_EQ(primaryHeight(reordered), 900);
    EXPECT_EQ(primaryHeight({}), 0);
}

TEST(MacScreenSpace, FlipsBetweenTopLeftAndBottomLeftOnEveryScreen) {
    const double h = primaryHeight(kScreens);
    struct Case {
        Rect topLeft;
        Rect bottomLeft;
    } cases[] = {
        {{100, 50, 200, 20}, {100, 830, 200, 20}},     // primary, near its top
        {{1500, 1000, 300, 40}, {1500, -140, 300, 40}},  // right screen, below the primary
        {{10, -700, 100, 30}, {10, 1570, 100, 30}},    // the screen above: negative y
        {{0, 0, 1440, 900}, {0, 0, 1440, 900}},        // the primary itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flipRect(c.topLeft, h), c.bottomLeft);
        EXPECT_EQ(flipRect(c.bottomLeft, h), c.topLeft);
    }
    EXPECT_EQ(flipPoint({5, 0}, h), (Point{5, 900}));
    EXPECT_EQ(flipPoint({5, 1079}, h), (Point{5, -179}));
}

TEST(MacScreenSpace, ScreenContainingUsesHalfOpenEdges) {
    EXPECT_EQ(screenContaining(kScreens, {0, 0}), 0u);
    EXPECT_EQ(screenContaining(kScreens, {1439.5, 899.5}), 0u);
    EXPECT_EQ(screenContaining(kScreens, {1440, 10}), 1u);   // left edge belongs to the right screen
    EXPECT_EQ(screenContaining(kScreens, {100, 900}), 2u);   // top edge of the primary is outside it
    EXPECT_EQ(screenContaining(kScreens, {1300, 1000}), std::nullopt);  // the gap beside the upper screen
    EXPECT_EQ(screenContaining({}, {0, 0}), std::nullopt);
}

TEST(MacScreenSpace, CentresOnTheVisibleFrame) {
    EXPECT_EQ(centeredOrigin({0, 70, 1440, 805}, {600, 400}), (Point{420, 272.5}));
    // Larger than the visible area: origin left of and below it.
    EXPECT_EQ(centeredOrigin({0, 0, 800, 600}, {1000, 700}), (Point{-100, -50}));
}

// The primary display, one left of it standing 100 points lower (negative
// x), one to its right standing 180 points lower and one above it (negative
// y in the top-left space), in AppKit's order: the primary first. Their
// visible frames equal their frames here.
std::vector<Screen> desk() {
    std::vector<Screen> out;
    for (const Rect& f : std::vector<Rect>{{0, 0, 1440, 900},
                                           {-1680, -100, 1680, 1050},
                                           {1440, -180, 1920, 1080},
                                           {0, 900, 1280, 800}}) {
        out.push_back({f, f, 2});
    }
    return out;
}

TEST(MacBubbleScreens, PlacesAndClampsOnTheScreenHoldingTheText) {
    const Screens screens = appKitScreens(desk());
    EXPECT_EQ(screens.top, 900);
    const Size panel{300, 120};
    struct Case {
        const char* what;
        bubble::Anchor anchor;  // top-left global
        Point origin;           // bottom-left global
    } cases[] = {
        {"primary, near its top: below the field", {{50, 10, 200, 20}, {}}, {50, 742}},
        {"left screen: above the field at its negative x",
         {{-1600, 300, 200, 20}, {}},
         {-1600, 608}},
        {"left screen's right edge, not the primary's left margin",
         {{-150, 300, 100, 20}, {}},
         {-304, 608}},
        {"screen above: negative top-left y", {{100, -60, 200, 20}, {}}, {100, 968}},
        {"near the top of the screen above: below the field",
         {{100, -790, 200, 20}, {}},
         {100, 1542}},
        {"a tall window across two screens: the text's screen decides",
         {{1000, 100, 1200, 700}, Rect{1700, 400, 300, 17}},
         {1700, 508}},
        {"right screen's bottom, below the primary's: kept inside the right screen",
         {{3200, 1060, 100, 17}, {}},
         {3056, -152}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bubble::placeOnScreens(screens, c.anchor, panel), c.origin) << c.what;
    }
}

TEST(MacBubbleScreens, TheFirstScreenAnchorsTheSpacesWhereverTheKeyWindowIs) {
    // A taller screen listed second (the key window's, AppKit's
    // mainScreen) does not change the flip constant.
    std::vector<Screen> list = desk();
    list[1].frame.height = list[1].visible.height = 1400;
    EXPECT_EQ(appKitScreens(list).top, 900);
    EXPECT_EQ(appKitScreens({}).list.size(), 0u);
}

TEST(MacPasteboardItems, EveryItemComesBackWithItsOwnTypes) {
    const std::vector<PasteboardItemRecord> items = {
        {{{"public.file-url", "file:///a.png"}, {"public.utf8-plain-text", "a.png"}}},
        {},  // an item whose data could not be read: nothing to give back
        {{{"public.file-url", "file:///b.txt"}, {"public.utf8-plain-text", "b.txt"}}},
        {{{"public.png", std::string("\x89PNG\0\x01", 6)}}},
    };
    const auto targets = targetsFromItems(items);
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[2].item, 1);  // numbered without the empty item
    EXPECT_EQ(targets[4].data.size(), 6u);
    const std::vector<PasteboardItemRecord> back = itemsFromTargets(targets);
    EXPECT_EQ(back, (std::vector<PasteboardItemRecord>{items[0], items[2], items[3]}));

    // Numbers need not be in order or adjacent; a type twice in one item
    // keeps its first data.
    std::vector<ClipboardTarget> mixed(3);
    mixed[0] = {"public.utf8-plain-text", 8, "two", "", 7};
    mixed[1] = {"public.utf8-plain-text", 8, "one", "", 3};
    mixed[2] = {"public.utf8-plain-text", 8, "again", "", 7};
    EXPECT_EQ(itemsFromTargets(mixed),
              (std::vector<PasteboardItemRecord>{{{{"public.utf8-plain-text", "two"}}},
                                                 {{{"public.utf8-plain-text", "one"}}}}));
    EXPECT_TRUE(itemsFromTargets({}).empty());
}

// A layout as a table from key code to what the key types.
KeyTranslator layout(std::map<std::uint16_t, char16_t> keys) {
    return [keys](std::uint16_t code) -> std::optional<std::u16string> {
        auto it = keys.find(code);
        if (it == keys.end()) return std::u16string();
        return std::u16string(1, it->second);
    };
}

TEST(MacKeyLayout, FindsTheKeyThatTypesVOrFallsBack) {
    constexpr std::uint16_t kAnsiV = 0x09, kAnsiPeriod = 0x2F, kAnsiK = 0x28;
    const KeyTranslator qwerty = layout({{0x08, u'c'}, {kAnsiV, u'v'}, {0x0B, u'b'}});
    const KeyTranslator dvorak = layout({{kAnsiV, u'k'}, {kAnsiPeriod, u'v'}, {kAnsiK, u't'}});
    const KeyTranslator russian = layout({{kAnsiV, u'\u043C'}, {kAnsiPeriod, u'\u044E'}});
    const KeyTranslator unreadable = [](std::uint16_t) { return std::nullopt; };
    const KeyTranslator twoKeys = layout({{0x00, u'v'}, {kAnsiV, u'v'}});
    struct Case {
        const char* what;
        std::vector<KeyTranslator> layouts;
        std::uint16_t code;
    } cases[] = {
        {"QWERTY", {qwerty}, kAnsiV},
        {"Dvorak", {dvorak}, kAnsiPeriod},
        {"Russian, then the ASCII-capable Dvorak", {russian, dvorak}, kAnsiPeriod},
        {"Russian alone", {russian}, kAnsiV},
        {"no layout data", {unreadable}, kAnsiV},
        {"no layout at all", {}, kAnsiV},
        {"an empty translator is skipped", {KeyTranslator{}, dvorak}, kAnsiPeriod},
        {"the usual key wins among several", {twoKeys}, kAnsiV},
    };
    for (const auto& c : cases) EXPECT_EQ(keyCodeTyping(u'v', c.layouts, kAnsiV), c.code) << c.what;
}

TEST(MacUtf16Text, RoundTripsAndReplacesLoneSurrogates) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
    auto units = utf16FromUtf8(text);
    ASSERT_TRUE(units);
    EXPECT_EQ(*units, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(utf8FromUtf16(*units), text);

    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8FromUtf16(std::u16string{u'x', 0xD83D}), "x" + fffd);            // high at the end
    EXPECT_EQ(utf8FromUtf16(std::u16string{0xDE00, u'y'}), fffd + "y");            // low alone
    EXPECT_EQ(utf8FromUtf16(std::u16string{0xD83D, 0xD83D, 0xDE00}), fffd + "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8FromUtf16(std::u16string{u'a', 0, u'b'}), std::string("a\0b", 3));
    EXPECT_EQ(utf8FromUtf16({}), "");
}

TEST(MacUtf16Text, RefusesIllFormedUtf8) {
    for (std::string_view bad : {"\xFF", "ab\xC3", "\xED\xA0\x80" /* encoded surrogate */,
                                 "\xC0\xAF" /* overlong */}) {
        EXPECT_FALSE(utf16FromUtf8(bad)) << base::quote(bad);
    }
    EXPECT_EQ(utf16FromUtf8(""), std::u16string());
}

TEST(MacUtf16Text, RangesAndSpansMustFitTheText) {
    struct Case {
        std::int64_t loc, len;
        bool range, span;
    } cases[] = {
        {0, 0, true, false},  {0, 5, true, true},   {5, 0, true, false}, {4, 1, true, true},
        {4, 2, false, false}, {6, 0, false, false}, {-1, 1, false, false},
        {1, -1, false, false}, {1, INT64_MAX, false, false},  // end would overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rangeFits({c.loc, c.len}, 5), c.range) << c.loc << "," << c.len;
        EXPECT_EQ(spanFits({c.loc, c.len}, 5), c.span) << c.loc << "," << c.len;
    }
    EXPECT_EQ(caretAfterReplace({3, 4}, "\xF0\x9F\x98\x80!"), 6);
}

TEST(MacUtf16Text, CaretProbeTakesWholeCharacters) {
    const std::u16string text{u'a', 0xD83D, 0xDE00, u'b'};  // a 😀 b
    struct Case {
        std::int64_t offset;
        std::optional<TextRange> probe;
    } cases[] = {
        {0, TextRange{0, 1}}, {1, TextRange{0, 1}}, {3, TextRange{1, 2}}, {4, TextRange{3, 1}},
        {2, TextRange{1, 1}},  // inside the pair: the lone high half, as the application sees it
        {5, std::nullopt},     {-1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(caretProbe(text, c.offset), c.probe) << c.offset;
    EXPECT_EQ(caretProbe(std::u16string{0xD83D, 0xDE00}, 0), (TextRange{0, 2}));
    EXPECT_EQ(caretProbe(u"", 0), std::nullopt);
}

TEST(MacAxRoles, MapsRoleAndSubroleNames) {
    struct Case {
        const char* name;
        Role role;
    } roles[] = {
        {"AXTextField", Role::TextField},   {"AXTextArea", Role::TextArea},
        {"AXWebArea", Role::WebArea},       {"AXApplication", Role::Application},
        {"AXSecureTextField", Role::SecureTextField}, {"AXButton", Role::Other},
        {"AXComboBox", Role::Other},        {"axtextfield", Role::Other},
        {"", Role::None},
    };
    for (const auto& c : roles) EXPECT_EQ(roleFromAx(c.name), c.role) << c.name;
    EXPECT_EQ(subroleFromAx("AXSecureTextField"), Role::SecureTextField);
    EXPECT_EQ(subroleFromAx("AXSearchField"), Role::Other);
    EXPECT_EQ(subroleFromAx(""), Role::None);
}

TEST(MacStatusImage, PremultipliesAndHalvesTheSize) {
    RgbaImage image{2, 1, {200, 100, 50, 255, 200, 100, 50, 128}};
    auto bitmap = templateBitmap(image);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->points, (Size{1, 0.5}));
    EXPECT_EQ(bitmap->rgba, (std::vector<std::uint8_t>{200, 100, 50, 255, 100, 50, 25, 128}));

    EXPECT_FALSE(templateBitmap(RgbaImage{}));
    EXPECT_FALSE(templateBitmap(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}));

    // The program's own icon: 36 pixels, 18 points, black where it is drawn.
    auto icon = templateBitmap(appkit::StatusIcon());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->points, (Size{18, 18}));
    bool anyOpaque = false;
    for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
        EXPECT_EQ(icon->rgba[i], 0);
        anyOpaque = anyOpaque || icon->rgba[i + 3] == 255;
    }
    EXPECT_TRUE(anyOpaque);
}

}  // namespace
}  // namespace mivra::platform::macos
