#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "settings/form.hpp"
#include "settings/layout.hpp"

using namespace mivra;
using namespace mivra::settings;

namespace {

TEST(SettingsForm, SecondsFieldsAcceptPositiveDecimalNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2.5", 2500},
        {" 3 ", 3000},
        {"\t10\n", 10000},
        {"\u30001.5\u3000", 1500},  // ideographic spaces from a Chinese input method
        {"1e1", 10000},
        {"2.5E-1", 250},
        {"+4", 4000},
        {"0.0019", 1},  // truncated toward zero
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"3s", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"+-1", std::nullopt},
        {"nan", std::nullopt},
        {"0.0001", std::nullopt},  // would be stored as 0 ms, which means "unset"
        {"1e400", std::nullopt},   // overflows a double
        {"inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"9.3e15", std::nullopt},  // 9.3e18 ms does not fit 64 bits
        {"9.2e15", 9200000000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSeconds(c.text), c.ms) << "text: \"" << c.text << "\"";
    }
}

TEST(SettingsForm, SecondsAreShownInTheirShortestForm) {
    EXPECT_EQ(formatSeconds(10000), "10");
    EXPECT_EQ(formatSeconds(1500), "1.5");
    EXPECT_EQ(formatSeconds(2500), "2.5");
    EXPECT_EQ(formatSeconds(1), "0.001");
    EXPECT_EQ(formatSeconds(333), "0.333");
    // What is shown reads back as the same value.
    for (std::int64_t ms : {1, 7, 999, 1000, 1234, 86400000}) {
        EXPECT_EQ(parseSeconds(formatSeconds(ms)), ms);
    }
}

TEST(SettingsForm, BalanceIsShownInYuanWithTwoDecimals) {
    EXPECT_EQ(formatBalance(1234), "余额 12.34 元");
    EXPECT_EQ(formatBalance(0), "余额 0.00 元");
    EXPECT_EQ(formatBalance(5), "余额 0.05 元");
    EXPECT_EQ(formatBalance(100000), "余额 1000.00 元");
}

TEST(SettingsForm, PortalAddressFollowsTheBuiltInServiceAddress) {
    const std::string buildPortal = std::string(config::kPortalURL) + "/portal";
    const std::string& row0 = config::Providers()[0].BaseURL;
    struct Case {
        std::string base;
        std::string want;
    };
    const Case cases[] = {
        {"", buildPortal},
        {row0, buildPortal},
        {row0 + "/", buildPortal},
        {"https://staging.example/v1", "https://staging.example/portal"},
        {"https://staging.example/api", "https://staging.example/api/portal"},
        {"https://staging.example/v1/v1", "https://staging.example/v1/portal"},
        {"https://staging.example/v1/", "https://staging.example/v1//portal"},
    };
    for (const auto& c : cases) EXPECT_EQ(portalURLFor(c.base), c.want) << c.base;
}

// Groups of widgets that show and hide together.
enum Group { Provider, Fields, Account, Password, Balance, QR, Basic };

std::set<W> widgetsOf(std::set<Group> groups) {
    std::set<W> out{W::basicTabButton, W::llmTabButton, W::saveButton, W::cancelButton};
    auto add = [&](Group g, std::initializer_list<W> ws) {
        if (groups.contains(g)) out.insert(ws);
    };
    add(Provider, {W::providerLabel, W::providerPopup});
    add(Fields, {W::apiKeyLabel, W::apiKeyField, W::baseURLLabel, W::baseURLField, W::modelLabel,
                 W::modelPopup, W::proxyLabel, W::proxyField});
    add(Account,
        {W::emailLabel, W::emailField, W::loginButton, W::portalButton, W::qrButton, W::hintLabel});
    add(Password, {W::passwordLabel, W::passwordField});
    add(Balance, {W::balanceLabel});
    add(QR, {W::qrImage});
    add(Basic, {W::bubbleSecondsLabel, W::bubbleSecondsField, W::waitSecondsLabel,
                W::waitSecondsField, W::clipboardCheck, W::typedCheckBox, W::selectionCheckBox});
    return out;
}

TEST(SettingsVisibility, EachStateShowsExactlyItsOwnWidgets) {
    struct Case {
        bool llm, builtin, loggedIn, qr;
        std::set<Group> groups;
    };
    const Case cases[] = {
        // The basic pane ignores the provider and account state.
        {false, false, false, false, {Basic}},
        {false, false, false, true, {Basic}},
        {false, false, true, false, {Basic}},
        {false, false, true, true, {Basic}},
        {false, true, false, false, {Basic}},
        {false, true, false, true, {Basic}},
        {false, true, true, false, {Basic}},
        {false, true, true, true, {Basic}},
        // An external provider: key, URL, model, proxy.
        {true, false, false, false, {Provider, Fields}},
        {true, false, false, true, {Provider, Fields}},
        {true, false, true, false, {Provider, Fields}},
        {true, false, true, true, {Provider, Fields}},
        // The built-in service: the account pane.
        {true, true, false, false, {Provider, Account, Password}},
        {true, true, false, true, {Provider, Account, Password, QR}},
        {true, true, true, false, {Provider, Account, Balance}},
        {true, true, true, true, {Provider, Account, Balance, QR}},
    };
    for (const auto& c : cases) {
        Visibility v = visibilityFor({c.llm, c.builtin, c.loggedIn, c.qr});
        std::set<W> want = widgetsOf(c.groups);
        for (std::size_t i = 0; i < kWidgetCount; ++i) {
            W w = static_cast<W>(i);
            EXPECT_EQ(v.shows(w), want.contains(w))
                << "widget " << i << " llm=" << c.llm << " builtin=" << c.builtin
                << " loggedIn=" << c.loggedIn << " qr=" << c.qr;
        }
        EXPECT_EQ(v.llmTabSelected, c.llm);
        EXPECT_EQ(v.basicTabSelected, !c.llm);
        EXPECT_EQ(v.accountPane, c.llm && c.builtin);
    }
}

}  // namespace
