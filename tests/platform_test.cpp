// The in-memory desktop that every other test drives: its rules must hold,
// or tests built on it prove nothing.
#include <gtest/gtest.h>

#include "platform/os.hpp"

#include <cmath>
#include <vector>

#include "appkit/shell.hpp"
#include "appkit/ui_events.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/tray_icon.hpp"

namespace mivra::platform::fake {
namespace {

// The members build on one another: desk takes the mask, and p is taken from desk. C++ constructs
// members in declaration order, so moving one above its source would use something not yet built.
// gtest makes a new fixture for each test, so no widgets or clipboard text carry over.
class FakeDesktopTest : public ::testing::Test {
  protected:
    appkit::UiEventMask mask;
    Desktop desk{mask};
    Platform p = desk.platform();
};

TEST(FakeBubbleMeasure, WrapsAtWordsWithinTheLabelWidth) {
    struct Case {
        const char* text;
        Size want;
    };
    // The sizes follow from fixed metrics: 7 points for a narrow character, 13 for a Chinese one
    // and 17 for a line. Two lines of four narrow characters are therefore 4 * 7 = 28 wide and 2 *
    // 17 = 34 high.
    const std::vector<Case> cases = {
        {"", {0, 0}},
        {"abc", {21, 17}},
        {"你好", {26, 17}},
        {"a b", {21, 17}},
        // 39 narrow characters fit 273 points; the 40th word starts a line.
        {"aaaaaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaaaaa b", {273, 34}},
        // One word of 41 characters is broken after 39.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {273, 34}},
        {"line\nnext", {28, 34}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FakeBubblePanel::measure(c.text), c.want) << c.text;
    }
}

TEST_F(FakeDesktopTest, BubbleRecordsWhatItShowsAndForgetsPointerBitsOnHide) {
    EXPECT_EQ(p.bubble.contentView(), nullptr);
    // A label set before build() is answered with an empty size. build() itself may be repeated:
    // the second call below has to succeed too.
    EXPECT_EQ(p.bubble.setLabel(BubbleLabel::Upper, "x", false, {}), Size{}) << "not built";
    ASSERT_TRUE(p.bubble.build());
    ASSERT_TRUE(p.bubble.build());
    const std::vector<HighlightSpan> spans = {{2, 4}};
    // The call returns the size of the text, 16 narrow characters * 7 = 112, while the recorded
    // label keeps its width of 278. That width agrees with the wrapping above: 39 characters (273)
    // fit, 40 (280) do not.
    EXPECT_EQ(p.bubble.setLabel(BubbleLabel::Upper, "I have an apple.", true, spans),
              (Size{112, 17}));
    EXPECT_EQ(desk.bubble().upper.size, (Size{278, 17}));
    EXPECT_EQ(desk.bubble().upper.spans, spans);
    // The byte 0xff cannot occur in UTF-8, and such text is answered with an empty size.
    EXPECT_EQ(p.bubble.setLabel(BubbleLabel::Lower, "bad \xff", false, {}), Size{});

    p.bubble.showAt({100, 200, 240, 91});
    EXPECT_TRUE(p.bubble.visible());
    EXPECT_EQ(desk.bubble().frame, (Rect{100, 200, 240, 91}));
    desk.bubble().pointerEnters();
    EXPECT_TRUE(p.bubble.mouseInside());
    desk.bubble().pointerExits();
    p.bubble.hide();
    EXPECT_EQ(p.bubble.consumeMouseFlags(), 0) << "a leave before hiding is not reported later";
    EXPECT_FALSE(p.bubble.mouseInside());
    EXPECT_FALSE(p.bubble.visible());
}

TEST_F(FakeDesktopTest, BubbleButtonsAreClickableOnlyWhileTheBubbleShows) {
    ASSERT_TRUE(p.bubble.build());
    auto copy = p.widgets.newButton("Copy", appkit::TagBubbleCopy, false, {12, 8, 48, 24});
    p.bubble.contentView()->addSubview(*copy);
    // `copy` is the handle the program holds; `state` is the fake's record of the same button,
    // through which the test acts as the user.
    auto state = desk.widgets().button("Copy");
    EXPECT_FALSE(state->click());
    p.bubble.showAt({0, 0, 240, 100});
    EXPECT_TRUE(state->click());
    copy->setHidden(true);
    EXPECT_FALSE(state->click());
    // A click waits in the shell's queue until flush dispatches it, so Poll has to come
    // afterwards.
    desk.shell().flush();
    EXPECT_EQ(mask.Poll(), appkit::EvBubbleCopy);
}

TEST_F(FakeDesktopTest, WidgetsKeepWhatTheyAreToldAndWhatUsersDo) {
    auto window = p.widgets.newWindow("Settings", 460, 260);
    auto key = p.widgets.newTextField("", true, {120, 188, 320, 22});
    auto popup = p.widgets.newPopup({120, 158, 320, 26}, appkit::TagProviderChanged);
    auto qr = p.widgets.newImageView("", {20, 12, 80, 80});
    auto check = p.widgets.newCheckbox("开启剪贴板监控", {120, 128, 320, 22});
    window->addSubview(*key);
    window->addSubview(*popup);
    window->addSubview(*qr);
    window->addSubview(*check);
    window->makeFirstResponder(*key);
    auto win = desk.widgets().window("Settings");
    // all() lists the widgets in the order they were made: the window is 0, the key field 1, the
    // popup 2 and the image view 3.
    EXPECT_EQ(win->firstResponder.lock(), desk.widgets().all()[1]);
    EXPECT_EQ(win->centerCount, 1);
    // 490 + 460 / 2 = 720 and 320 + 260 / 2 = 450, so centring puts the middle of the window at
    // (720, 450).
    EXPECT_EQ(win->frame, (Rect{490, 320, 460, 260}));

    popup->addItem("A");
    popup->addItem("B");
    // An index past the two items selects nothing; it is not clamped to the last item.
    popup->selectIndex(5);
    EXPECT_EQ(popup->selectedIndex(), -1);
    popup->selectIndex(1);
    EXPECT_EQ(popup->text(), "B");
    // Text that matches no item drops the selection, so text() and selectedIndex() cannot
    // contradict each other.
    popup->setText("typed");
    EXPECT_EQ(popup->selectedIndex(), -1);
    EXPECT_EQ(popup->text(), "typed");

    auto qrState = desk.widgets().all()[3];
    EXPECT_EQ(qrState->qrText, "");
    qr->setQrText("https://example.com/portal");
    qr->setQrText("");
    EXPECT_EQ(qrState->qrText, "https://example.com/portal") << "an empty text keeps the image";

    window->show();
    auto popupState = desk.widgets().findByTag(appkit::TagProviderChanged);
    // A popup that is not editable refuses typing but still takes a pick from its list.
    popup->setEditable(false);
    EXPECT_FALSE(popupState->type("free text"));
    EXPECT_TRUE(popupState->pick(0));
    EXPECT_TRUE(desk.widgets().all()[1]->type("sk-secret"));
    EXPECT_EQ(key->text(), "sk-secret");
    EXPECT_TRUE(desk.widgets().find(WidgetKind::Checkbox, "开启剪贴板监控")->click());
    EXPECT_TRUE(check->checked());
    desk.shell().flush();
    EXPECT_EQ(mask.Poll(), appkit::EvProviderChanged) << "checkboxes raise nothing";

    win->userClose();
    EXPECT_FALSE(window->visible());
    // Item 1 exists, but the window is closed, so the user cannot reach it.
    EXPECT_FALSE(popupState->pick(1));
}

TEST_F(FakeDesktopTest, PasteKeystrokeTypesTheClipboardOverTheSelection) {
    auto field = desk.focusTextField("one two three");
    // The range is a start and a length: {4, 3} covers "two". After the paste the caret stands
    // behind the new text, at 4 + 1 = 5, with nothing selected.
    field->selectedRange = TextRange{4, 3};
    ASSERT_TRUE(p.shell.writeClipboard("2"));
    p.shell.postPasteKeystroke();
    EXPECT_EQ(*field->value, "one 2 three");
    EXPECT_EQ(field->selectedRange, (TextRange{5, 0}));
    EXPECT_EQ(desk.shell().pastes, std::vector<std::string>{"2"});
}

TEST_F(FakeDesktopTest, HeldKeysAreDeliveredOnceWhenTheHoldEnds) {
    FakeShell& shell = desk.shell();
    int deliveries = 0;
    shell.onKeysReleased = [&] {
        // The hold must be over before the callback runs, so code called from here already sees
        // the keys as free.
        EXPECT_FALSE(shell.keysHeld()) << "delivered while still held";
        ++deliveries;
    };
    ASSERT_TRUE(p.shell.holdKeys());
    // Holding again succeeds but does not nest: the first release below ends the hold, and the
    // second delivers nothing.
    EXPECT_TRUE(p.shell.holdKeys());
    EXPECT_TRUE(shell.keysHeld());
    p.shell.releaseKeys();
    p.shell.releaseKeys();
    EXPECT_FALSE(shell.keysHeld());
    EXPECT_EQ(deliveries, 1);

    shell.cannotHoldKeys = true;
    EXPECT_FALSE(p.shell.holdKeys());
    EXPECT_FALSE(shell.keysHeld());
    p.shell.releaseKeys();
    EXPECT_EQ(deliveries, 1);
}

}  // namespace
}  // namespace mivra::platform::fake

// Each desktop keeps the accessibility switch somewhere else: GNOME in its
// settings (or gsettings), KDE's Qt programs in their environment, sway
// nowhere but the key at-spi's bus launcher reads.
TEST(AccessibilityHint, NamesTheSwitchOfTheDesktopItRunsOn) {
#if !defined(__APPLE__)
    // `named` must appear in both the hint lines and the keep-on hint, and `never` in neither. On
    // Apple systems the body is compiled out and the test passes without checking anything.
    struct Case {
        const char* desktop;
        const char* named;
        const char* never;
    };
    const Case cases[] = {
        {"ubuntu:GNOME", "toolkit-accessibility", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"},
        {"KDE", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "gsettings"},
        {"sway", "toolkit-accessibility", "桌面设置"},
        {"", "toolkit-accessibility", "QT_LINUX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        // The lines are joined because it does not matter which of them names the switch.
        std::string all;
        for (const auto& line : mivra::platform::accessibilityHintLinesFor(c.desktop)) all += line;
        const std::string keep = mivra::platform::accessibilityKeepOnHint(c.desktop);
        EXPECT_NE(all.find(c.named), std::string::npos) << all;
        EXPECT_EQ(all.find(c.never), std::string::npos) << all;
        EXPECT_NE(keep.find(c.named), std::string::npos) << keep;
        EXPECT_EQ(keep.find(c.never), std::string::npos) << keep;
    }
#endif
}

namespace mivra::platform {
namespace {

struct Colour {
    double r, g, b;
};

// The weights add up to 1, so components from 0 to 255 give a luminance from 0 to 255.
double luminance(Colour c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// What a tray shows of pixel (x, y) of `icon` drawn over `panel`.
Colour over(const RgbaImage& icon, int x, int y, Colour panel) {
    // Pixels are stored row by row, four bytes each, with alpha last.
    const std::uint8_t* p = &icon.pixels[std::size_t(y * icon.width + x) * 4];
    // The colour bytes are not yet multiplied by alpha; the blend below does that.
    const double a = p[3] / 255.0;
    return {p[0] * a + panel.r * (1 - a), p[1] * a + panel.g * (1 - a),
            p[2] * a + panel.b * (1 - a)};
}

// Every ray from the centre of the disc crosses a pixel that stands out from
// the panel: the whole silhouette reads, not just part of it.
bool silhouetteReads(const RgbaImage& icon, Colour panel) {
    // Half the width serves as the centre on both axes, so the icon is taken to be square.
    const double c = icon.width / 2.0;
    for (int degrees = 0; degrees < 360; degrees += 5) {
        const double t = degrees * 3.14159265358979 / 180;
        bool seen = false;
        // The walk starts 10 pixels out, so a mark near the centre cannot make a ray count as
        // seen. An empty image has no steps to walk and therefore does not read.
        for (double r = 10; r <= c && !seen; r += 0.5) {
            const int x = int(c + r * std::cos(t)), y = int(c + r * std::sin(t));
            if (x < 0 || y < 0 || x >= icon.width || y >= icon.height) break;
            seen = std::abs(luminance(over(icon, x, y, panel)) - luminance(panel)) > 100;
        }
        if (!seen) return false;
    }
    return true;
}

TEST(TrayIcon, ReadsOnDarkAndLightPanels) {
    // The dark panel has a luminance of about 51, the light one about 245. Black differs from the
    // dark panel by 51 and white from the light one by 10, both under the threshold of 100, so an
    // icon needs dark and light parts to read on both.
    const Colour dark{0x2e, 0x34, 0x36}, light{0xf6, 0xf5, 0xf4};
    const RgbaImage shape = appkit::StatusIcon(false);
    // The shape as a tray would draw it untouched: black, lost on a dark panel.
    EXPECT_FALSE(silhouetteReads(shape, dark));

    const RgbaImage icon = outlinedTrayIcon(shape);
    // The sizes are asserted because the checks below index pixels by them.
    ASSERT_EQ(icon.width, shape.width);
    ASSERT_EQ(icon.pixels.size(), shape.pixels.size());
    EXPECT_TRUE(silhouetteReads(icon, dark));
    EXPECT_TRUE(silhouetteReads(icon, light));

    struct Case {
        const char* name;
        int x, y;
        int alpha;      // at least (or exactly 0)
        bool lightish;  // the outline's colour rather than the body's
    };
    const std::vector<Case> cases = {
        {"body", 6, 18, 255, false},
        {"inside the tick", 15, 23, 200, true},
        {"the outline above the disc", 18, 1, 200, true},
        {"corner stays clear", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* p = &icon.pixels[std::size_t(c.y * icon.width + c.x) * 4];
        // A fully clear pixel shows no colour, so its colour bytes are not checked.
        if (c.alpha == 0) {
            EXPECT_EQ(p[3], 0);
            continue;
        }
        EXPECT_GE(p[3], c.alpha);
        EXPECT_EQ(p[0] > 128, c.lightish);
    }

    // Paused: dimmed as a whole by the shape's own factor.
    const RgbaImage paused = outlinedTrayIcon(appkit::StatusIcon(true));
    // 102 / 255 = 0.4. Two stacked layers, each dimmed to 0.4, would give 1 - 0.6 * 0.6 = 0.64
    // instead, so this also shows that the dimming is applied once.
    EXPECT_EQ(paused.pixels[std::size_t(18 * paused.width + 4) * 4 + 3], 102);

    EXPECT_EQ(outlinedTrayIcon({}).width, 0);
}

}  // namespace
}  // namespace mivra::platform
