#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "appkit/ui_events.hpp"
#include "platform/fake/desktop.hpp"

namespace mivra::appkit {
namespace {

TEST(UiEventTable, EveryTagRaisesItsBitAndNothingElseRaisesAny) {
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
        {0, 0},
        {-1, 0},
        {1000, 0},
        {1003, 0},
        {2000, 0},
        {2008, 0},
        {3003, 0},
        {4004, 0},
        {5000, 0},
        {5005, 0},
        {6000, 0},
        {6007, 0},
    };
    for (auto [tag, bit] : table) EXPECT_EQ(BitForTag(tag), bit) << "tag " << tag;
}

TEST(UiEventTable, NamedBitsAreDistinctSingleBits) {
    const std::vector<std::uint32_t> bits = {
        EvSettingsSave, EvSettingsCancel, EvHotkey,    EvBubbleCopy,      EvBubbleSettings,
        EvModelPicked,  EvMenuSettings,   EvMenuExit,  EvProviderChanged, EvTabCorrect,
        EvTabAnalyze,   EvBubbleClose,    EvLogin,     EvLogout,          EvOpenPortal,
        EvShowQR,       EvMenuUserGuide,  EvPaneBasic, EvPaneLLM,         EvApplyRow0,
        EvApplyRow1};
    std::uint32_t seen = 0;
    for (auto b : bits) {
        EXPECT_EQ(b & (b - 1), 0u);
        EXPECT_EQ(seen & b, 0u);
        seen |= b;
    }
}

TEST(UiEventMask, ClicksReachTheMaskOnlyWhenEventsAreDispatched) {
    UiEventMask mask;
    platform::fake::Desktop desk(mask);
    auto& widgets = desk.platform().widgets;
    auto window = widgets.newWindow("w", 100, 100);
    auto save = widgets.newButton("Save", TagSettingsSave, true, {0, 0, 10, 10});
    auto odd = widgets.newButton("Odd", 2008, false, {0, 0, 10, 10});
    auto untagged = widgets.newButton("None", 0, false, {0, 0, 10, 10});
    window->addSubview(*save);
    window->addSubview(*odd);
    window->addSubview(*untagged);

    auto saveState = desk.widgets().button("Save");
    EXPECT_FALSE(saveState->click()) << "a button in a hidden window cannot be clicked";
    window->show();
    EXPECT_TRUE(saveState->click());
    EXPECT_TRUE(saveState->click());
    EXPECT_TRUE(desk.widgets().button("Odd")->click());
    EXPECT_TRUE(desk.widgets().button("None")->click());
    EXPECT_EQ(mask.Poll(), 0u) << "nothing before the pump step";

    desk.shell().flush();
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
