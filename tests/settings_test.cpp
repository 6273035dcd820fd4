/*
 * Checks how the settings form reads and writes its values, which widgets each state shows, and
 * how the settings window behaves over an in-memory desktop. The plain functions are run against
 * tables of input and expected result. The window tests act as the user on the fake's widget
 * records: a click is queued in the shell, flushed into the event mask, and passed by the
 * fixture's handle() to the window, much as a main loop would. The window has to be shown before
 * its widgets can be looked up, and a widget has to be on screen before it takes a click or
 * typing. The last fixture puts the configuration in a temporary home directory, so a saved change
 * can be read back from disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "appkit/ui_events.hpp"
#include "base/log.hpp"
#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "platform/fake/desktop.hpp"
#include "settings/form.hpp"
#include "settings/layout.hpp"
#include "settings/settings.hpp"

using namespace mivra;
using namespace mivra::settings;
using platform::fake::WidgetKind;
using platform::fake::WidgetPtr;
namespace fs = std::filesystem;

namespace {

// Two rules pull against each other here. 0.0019 must be cut to 1 ms, so rounding to the nearest
// millisecond is wrong, yet 1.001 must give 1001 ms, so cutting off the binary product is wrong
// too.
TEST(SettingsForm, SecondsFieldsAcceptPositiveDecimalNumbersOnly) {
    struct Case {
        const char* text;
        // Whole milliseconds, or nullopt for text the form refuses.
        std::optional<std::int64_t> ms;
    };
    // The cap is 24 * 60 * 60 * 1000 = 86400000 ms. It has to be applied before converting to an
    // integer: 9.3e15 seconds are 9.3e18 ms, more than an int64 holds. 1e300 is still a finite
    // double and is capped, while 1e400 is not and is refused.
    const Case cases[] = {
        {"2.5", 2500},
        {" 3 ", 3000},
        {"\t10\n", 10000},
        {"\u30001.5\u3000", 1500},  // ideographic spaces from a Chinese input method
        {"1e1", 10000},
        {"2.5E-1", 250},
        {"+4", 4000},
        {"0.0019", 1},    // truncated toward zero
        {"1.001", 1001},  // not 1000: 1.001 * 1000 in binary is 1000.9999999999999
        {"1.001e0", 1001},
        {"0.1001e+1", 1001},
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
        // Longer than a day is a day.
        {"86400", 86400000},
        {"86400.5", 86400000},
        {"1e10", 86400000},
        {"9.3e15", 86400000},
        {"1e300", 86400000},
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
    // What is shown reads back as the same value, so saving an untouched
    // form changes no setting (one in about 140 values did not).
    for (std::int64_t ms = 1; ms <= 200000; ++ms) {
        // ASSERT stops at the first mismatch; EXPECT could print up to 200000 failures.
        ASSERT_EQ(parseSeconds(formatSeconds(ms)), ms) << formatSeconds(ms);
    }
    // Beyond a day the form holds a day, as the program would use.
    for (std::int64_t ms : {86400000LL, 86400001LL, 999999999999LL}) {
        // 86400000 comes back unchanged, and 86400001 comes back as 86400000.
        EXPECT_EQ(parseSeconds(formatSeconds(ms)), std::min<std::int64_t>(ms, 86400000));
    }
}

TEST(SettingsForm, BalanceIsShownInYuanWithTwoDecimals) {
    EXPECT_EQ(formatBalance(1234), "余额 12.34 元");
    EXPECT_EQ(formatBalance(0), "余额 0.00 元");
    // Amounts are in hundredths of a yuan, and the part behind the point is padded to two digits:
    // 5 is 0.05, not 0.5.
    EXPECT_EQ(formatBalance(5), "余额 0.05 元");
    EXPECT_EQ(formatBalance(100000), "余额 1000.00 元");
}

TEST(SettingsForm, PortalAddressFollowsTheBuiltInServiceAddress) {
    // The service's own host: the portal is served beside its API.
    const std::string buildPortal = std::string(config::kVelqoHost) + "/portal";
    const std::string& row0 = config::Providers()[0].BaseURL;
    // The cases below rely on this form: a row ending in "/v1" on the service's own host.
    ASSERT_EQ(row0, std::string(config::kVelqoHost) + "/v1");
    struct Case {
        std::string base;
        std::string want;
    };
    // An ending of exactly "/v1" is removed once and "/portal" is appended. So "/v1/v1" keeps its
    // first part, and "/v1/" does not match the ending and keeps both slashes, giving
    // "/v1//portal". An empty address falls back to the built-in portal.
    const Case cases[] = {
        {"", buildPortal},
        {row0, buildPortal},
        {row0 + "/", row0 + "//portal"},
        {"https://staging.example/v1", "https://staging.example/portal"},
        {"https://staging.example/api", "https://staging.example/api/portal"},
        {"https://staging.example/v1/v1", "https://staging.example/v1/portal"},
        {"https://staging.example/v1/", "https://staging.example/v1//portal"},
    };
    for (const auto& c : cases) EXPECT_EQ(portalURLFor(c.base), c.want) << c.base;
}

// Groups of widgets that show and hide together.
TEST(SettingsForm, ApplicationListsAreTrimmedWithoutBlanksOrRepeats) {
    // The text is split at commas, plain or full-width, and each name is trimmed at its ends but
    // keeps its inner spaces. Repeats are found without regard to case and the first spelling
    // stays, so "gedit" followed by "Gedit" leaves "gedit".
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {}},
        {" , ,", {}},
        {"gedit", {"gedit"}},
        {" gedit , ,Gedit,kitty ", {"gedit", "kitty"}},
        {"Firefox\uFF0C\u3000KeePassXC\u3000,",
         {"Firefox", "KeePassXC"}},  // full-width comma and space
        {"GNU Image Manipulation Program", {"GNU Image Manipulation Program"}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parseAppList(text), want) << '"' << text << '"';
    EXPECT_EQ(formatAppList({"gedit", "kitty"}), "gedit, kitty");
    // The ", " that formatAppList writes must read back as the same list, or saving an untouched
    // form would alter it.
    EXPECT_EQ(parseAppList(formatAppList({"a b", "c"})), (std::vector<std::string>{"a b", "c"}));
}

// These groups state the expected layout independently of visibilityFor, so a change to the
// visibility rules has to be made here as well.
enum Group { Provider, Fields, Account, Password, Balance, QR, Basic };

std::set<W> widgetsOf(std::set<Group> groups) {
    // The two pane buttons, Save and Cancel belong to no group because they show in every state.
    std::set<W> out{W::basicTabButton, W::llmTabButton, W::saveButton, W::cancelButton};
    auto add = [&](Group g, std::initializer_list<W> ws) {
        if (groups.contains(g)) out.insert(ws);
    };
    add(Provider, {W::providerLabel, W::providerPopup, W::destinationLabel});
    add(Fields, {W::apiKeyLabel, W::apiKeyField, W::baseURLLabel, W::baseURLField, W::modelLabel,
                 W::modelPopup, W::proxyLabel, W::proxyField});
    add(Account,
        {W::emailLabel, W::emailField, W::loginButton, W::portalButton, W::qrButton, W::hintLabel});
    add(Password, {W::passwordLabel, W::passwordField});
    add(Balance, {W::balanceLabel});
    add(QR, {W::qrImage});
    add(Basic, {W::bubbleSecondsLabel, W::bubbleSecondsField, W::waitSecondsLabel,
                W::waitSecondsField, W::clipboardCheck, W::typedCheckBox, W::selectionCheckBox,
                W::excludedLabel, W::excludedField, W::excludedClearButton});
    return out;
}

TEST(SettingsVisibility, EachStateShowsExactlyItsOwnWidgets) {
    struct Case {
        bool llm, builtin, loggedIn, qr;
        std::set<Group> groups;
    };
    // Four flags make 2 * 2 * 2 * 2 = 16 rows, so each combination is listed once, including ones
    // in which a flag should have no effect.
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
        // The braces fill the state by position, so this order has to match the order of its
        // fields.
        Visibility v = visibilityFor({c.llm, c.builtin, c.loggedIn, c.qr});
        std::set<W> want = widgetsOf(c.groups);
        // Going through all widgets also checks what must be hidden: a widget left out of
        // widgetsOf fails as soon as some state shows it.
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

// ---------------------------------------------------------------------------
// The window over the fake desktop.

const config::Provider& row(int i) { return config::Providers()[static_cast<std::size_t>(i)]; }

// The remaining settings keep their defaults, so there is no sign-in unless a test adds one. An
// empty model means that none was chosen.
config::Config withBaseURL(std::string url, std::string model = "") {
    config::Config c = config::Default();
    c.BaseURL = std::move(url);
    c.Model = std::move(model);
    return c;
}

// Each member refers to ones declared above it: desktop to mask, shell to both, win to desktop and
// shell. The declaration order therefore has to stay; it also means that win is destroyed first.
class SettingsWindowTest : public ::testing::Test {
  protected:
    appkit::UiEventMask mask;
    platform::fake::Desktop desktop{mask};
    appkit::ShellServices shell{desktop.shell(), mask};
    SettingsWindow win{desktop.widgets(), shell};

    // Looked up by title on each call, since the window does not exist until the first Show. w()
    // uses the result directly, so a test must call Show before it.
    WidgetPtr settingsWindow() { return desktop.widgets().window(kWindowTitle); }
    WidgetPtr qrWindow() { return desktop.widgets().window(kQRWindowTitle); }
    // Widgets are added in the order of W.
    WidgetPtr w(W id) { return settingsWindow()->children.at(idx(id)); }
    bool onScreen(W id) { return w(id)->onScreen(); }

    // The window-system events queued so far are dispatched, then the mask
    // is read and cleared, as the main loop's tick does.
    std::uint32_t tick() {
        desktop.shell().flush();
        return mask.Poll();
    }

    // What the main loop does with the settings window's bits; saving goes
    // through `save`.
    config::Config* cfg = nullptr;
    // Counts saves that went through, so a test can tell a refused Save from one that was written.
    int saves = 0;
    // cfg is read only for a save, so a test that clicks Save with a valid form must point it at a
    // record first.
    void handle(std::uint32_t flags) {
        if (flags & appkit::EvProviderChanged) win.OnProviderChanged();
        if (flags & appkit::EvPaneBasic) win.OnTabChanged(0);
        if (flags & appkit::EvPaneLLM) win.OnTabChanged(1);
        // CheckForm runs before Apply so that a refused form changes nothing in the record. The
        // window then also stays open for the user to mend it.
        if ((flags & appkit::EvSettingsSave) && win.CheckForm()) {
            win.Apply(*cfg);
            // A failed ASSERT returns from handle, so the window is not closed and the save is not
            // counted.
            ASSERT_TRUE(config::Save(*cfg).has_value());
            ++saves;
            win.Close();
        }
        if (flags & appkit::EvSettingsCancel) win.Close();
        if (flags & appkit::EvShowQR) win.OnQR();
        if (flags & appkit::EvExcludedClear) win.OnClearExcluded();
        // These two run on every tick, whatever bits were set. The poll comes after the bits, so a
        // change that was just reported has already been followed when it looks.
        win.PollProviderSelection();
        // Closing by the title bar does not pass through the Cancel bit; this call is what notices
        // it.
        win.RecheckFocus();
    }
    // A failed ASSERT in a helper leaves the helper but not the test, so the message names the
    // widget that refused.
    void click(W id) {
        ASSERT_TRUE(w(id)->click()) << "widget " << idx(id) << " cannot be clicked";
        handle(tick());
    }
    // Unlike click and pick, typing does not run a tick. Where the window should react to the
    // text, the test calls handle(tick()) itself.
    void type(W id, std::string_view text) {
        ASSERT_TRUE(w(id)->type(text)) << "widget " << idx(id) << " takes no typing";
    }
    void pick(int providerRow) {
        ASSERT_TRUE(w(W::providerPopup)->pick(providerRow));
        handle(tick());
    }

    // Reads what is really on the fake screen, so it covers the window's use of the visibility
    // rules and not just the rules.
    std::set<W> shownWidgets() {
        std::set<W> out;
        for (std::size_t i = 0; i < kWidgetCount; ++i) {
            if (onScreen(static_cast<W>(i))) out.insert(static_cast<W>(i));
        }
        return out;
    }
};

TEST_F(SettingsWindowTest, FirstShowBuildsTheWindowOnceWithTheFullLayout) {
    // Start-up has made the application object already.
    ASSERT_TRUE(shell.InitApplication());
    win.Show(config::Default());
    win.Show(config::Default());
    // InitApplication was called once here and Show ran twice, yet the shell was initialised a
    // single time.
    EXPECT_EQ(desktop.shell().initCalls, 1);
    ASSERT_EQ(
        std::ranges::count_if(desktop.widgets().all(),
                              [](const WidgetPtr& p) { return p->kind == WidgetKind::Window; }),
        1);

    WidgetPtr window = settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frame.width, 460);
    EXPECT_EQ(window->frame.height, 260);
    // The window was shown twice although it was built once, so the second Show raised the
    // existing one.
    EXPECT_EQ(window->showCount, 2);
    EXPECT_GE(window->centerCount, 2);
    ASSERT_EQ(window->children.size(), kWidgetCount);
    EXPECT_EQ(window->firstResponder.lock(), w(W::apiKeyField));

    // Spot checks against the values the window is drawn with.
    struct Expect {
        W id;
        WidgetKind kind;
        platform::Rect frame;
        std::string text;  // title for buttons and checkboxes
        int tag;
    };
    // Frames are x, y, width and height, with y growing upwards: the pane buttons sit at 222, the
    // first row at 188 and Save at 8. Widgets of different panes may share a place, as the API key
    // label and the email label do, because they do not show together.
    const Expect expects[] = {
        {W::basicTabButton, WidgetKind::Button, {20, 222, 110, 26}, "基础配置", 6005},
        {W::llmTabButton, WidgetKind::Button, {140, 222, 110, 26}, "LLM", 6006},
        // The provider on the first row, in both of its panes.
        {W::providerPopup, WidgetKind::Popup, {120, 188, 320, 26}, row(0).Name, 3002},
        {W::apiKeyLabel, WidgetKind::Label, {20, 158, 90, 22}, "API Key (sk)", 0},
        {W::modelPopup, WidgetKind::Popup, {120, 98, 320, 26}, "mivra-grammar", 3001},
        {W::proxyLabel, WidgetKind::Label, {20, 68, 90, 22}, "Proxy", 0},
        {W::emailLabel, WidgetKind::Label, {20, 158, 90, 22}, "邮箱", 0},
        {W::balanceLabel, WidgetKind::Label, {120, 128, 320, 22}, "", 0},
        {W::loginButton, WidgetKind::Button, {120, 98, 100, 28}, "登录", 6001},
        {W::portalButton, WidgetKind::Button, {230, 98, 100, 28}, "注册/友情捐献", 6003},
        {W::qrButton, WidgetKind::Button, {340, 98, 100, 28}, "二维码", 6004},
        {W::qrImage, WidgetKind::ImageView, {20, 8, 80, 80}, "", 0},
        {W::bubbleSecondsLabel, WidgetKind::Label, {20, 188, 90, 22}, "气泡停留(秒)", 0},
        {W::waitSecondsField, WidgetKind::TextField, {120, 158, 90, 22}, "1", 0},
        {W::selectionCheckBox,
         WidgetKind::Checkbox,
         {120, 68, 320, 22},
         "开启输入框选中文字语法检测",
         0},
        // Every row 30 points below the one above it.
        {W::excludedField, WidgetKind::TextField, {120, 38, 250, 22}, "", 0},
        {W::excludedClearButton, WidgetKind::Button, {376, 38, 64, 22}, "清空", 6007},
        {W::destinationLabel,
         WidgetKind::Label,
         {120, 38, 320, 22},
         "请求发往：" + config::DestinationHost(row(0).BaseURL),
         0},
        {W::saveButton, WidgetKind::Button, {230, 8, 100, 28}, "Save", 1001},
        {W::cancelButton, WidgetKind::Button, {340, 8, 100, 28}, "Cancel", 1002},
    };
    for (const auto& e : expects) {
        WidgetPtr p = w(e.id);
        SCOPED_TRACE(idx(e.id));
        EXPECT_EQ(p->kind, e.kind);
        EXPECT_EQ(p->frame, e.frame);
        // The fake keeps the caption of buttons and checkboxes in title, and the content of other
        // widgets in text.
        const bool titled = e.kind == WidgetKind::Button || e.kind == WidgetKind::Checkbox;
        EXPECT_EQ(titled ? p->title : p->text, e.text);
        EXPECT_EQ(p->tag, e.tag);
    }

    EXPECT_TRUE(w(W::apiKeyField)->secure);
    EXPECT_TRUE(w(W::passwordField)->secure);
    EXPECT_FALSE(w(W::emailField)->secure);
    EXPECT_FALSE(w(W::providerPopup)->editable);
    EXPECT_TRUE(w(W::modelPopup)->editable);
    EXPECT_TRUE(w(W::saveButton)->isDefault);
    EXPECT_FALSE(w(W::cancelButton)->isDefault);
    for (W pane : {W::basicTabButton, W::llmTabButton}) {
        EXPECT_EQ(w(pane)->style, platform::ButtonStyle::Inline);
        EXPECT_EQ(w(pane)->fontSize, 13);
    }
    EXPECT_EQ(w(W::saveButton)->style, platform::ButtonStyle::Push);
    EXPECT_EQ(w(W::balanceLabel)->alignment, platform::Alignment::Left);
    EXPECT_EQ(w(W::hintLabel)->alignment, platform::Alignment::Left);
    EXPECT_EQ(w(W::apiKeyLabel)->alignment, platform::Alignment::Center);

    std::vector<std::string> names;
    // The nine table rows take indexes 0 to 8, which leaves 9 for the custom item. The tests below
    // use pick(9) in that sense.
    for (int i = 0; i < 9; ++i) names.push_back(row(i).Name);
    names.push_back("Custom（自定义）");
    EXPECT_EQ(w(W::providerPopup)->items, names);
    // The small QR image is made without a code.
    EXPECT_EQ(w(W::qrImage)->qrText, "");
}

TEST_F(SettingsWindowTest, DefaultConfigurationOpensOnTheAccountPane) {
    win.Show(config::Default());
    // The default base URL is the one of row 0, the built-in service.
    EXPECT_EQ(w(W::providerPopup)->selectedIndex, 0);
    EXPECT_TRUE(win.IsBuiltinMode());
    EXPECT_TRUE(w(W::llmTabButton)->selected);
    EXPECT_FALSE(w(W::basicTabButton)->selected);
    // Comparing whole sets makes a widget too many fail just like a missing one.
    EXPECT_EQ(shownWidgets(),
              (std::set<W>{W::basicTabButton, W::llmTabButton, W::providerLabel, W::providerPopup,
                           W::emailLabel, W::emailField, W::passwordLabel, W::passwordField,
                           W::loginButton, W::portalButton, W::qrButton, W::hintLabel,
                           W::destinationLabel, W::saveButton, W::cancelButton}));
    // Where typed sentences go is said on the pane.
    EXPECT_EQ(w(W::destinationLabel)->text, "请求发往：" + config::DestinationHost(row(0).BaseURL));
    // The configuration holds milliseconds and the form shows seconds, so 10 stands for 10000 ms.
    EXPECT_EQ(w(W::bubbleSecondsField)->text, "10");
    EXPECT_EQ(w(W::waitSecondsField)->text, "1");
    EXPECT_FALSE(w(W::clipboardCheck)->checked);
    EXPECT_TRUE(w(W::typedCheckBox)->checked);
    EXPECT_TRUE(w(W::selectionCheckBox)->checked);
}

TEST_F(SettingsWindowTest, ShowSelectsTheConfiguredProviderRow) {
    // A table row given with a trailing slash is that row, shown in the
    // table's form and fixed.
    win.Show(withBaseURL(row(1).BaseURL + "/", "deepseek-reasoner"));
    EXPECT_EQ(w(W::providerPopup)->selectedIndex, 1);
    EXPECT_EQ(w(W::baseURLField)->text, row(1).BaseURL);
    EXPECT_FALSE(w(W::baseURLField)->editable);
    EXPECT_EQ(w(W::modelPopup)->items, row(1).Models);
    // The configured model is the second in the row's list, so it is selected there and not only
    // shown as text.
    EXPECT_EQ(w(W::modelPopup)->selectedIndex, 1);
    EXPECT_TRUE(onScreen(W::apiKeyField));
    EXPECT_FALSE(onScreen(W::emailField));

    // A base URL outside the table without a sign-in is a hand-entered one.
    win.Show(withBaseURL("https://llm.example/v1", "my-model"));
    // Index 9 is the custom item behind the nine table rows.
    EXPECT_EQ(w(W::providerPopup)->selectedIndex, 9);
    EXPECT_EQ(w(W::baseURLField)->text, "https://llm.example/v1");
    EXPECT_TRUE(w(W::baseURLField)->editable);
    EXPECT_TRUE(w(W::modelPopup)->items.empty());
    EXPECT_EQ(w(W::modelPopup)->text, "my-model");
    EXPECT_TRUE(onScreen(W::baseURLField));

    // With a sign-in it is the built-in service at another address.
    config::Config staging = withBaseURL("https://staging.example/v1", "mivra-grammar");
    staging.VelqoEmail = "a@example.com";
    staging.VelqoRefreshToken = "r";
    win.Show(staging);
    EXPECT_EQ(w(W::providerPopup)->selectedIndex, 0);
    EXPECT_EQ(w(W::baseURLField)->text, "https://staging.example/v1");
    // Row 0 is selected, but the address is not the table's, so it stays open to editing.
    EXPECT_TRUE(w(W::baseURLField)->editable);
    EXPECT_TRUE(onScreen(W::balanceLabel));
    // The configuration names the account but no balance was reported through SetLoggedIn, so zero
    // is shown.
    EXPECT_EQ(w(W::balanceLabel)->text, "余额 0.00 元");
    EXPECT_EQ(w(W::emailField)->text, "a@example.com");
    EXPECT_FALSE(onScreen(W::passwordField));
    EXPECT_EQ(win.PortalURL(), "https://staging.example/portal");

    // Choosing a table row later keeps the built-in address for the portal.
    win.Show(withBaseURL(row(4).BaseURL, "gpt-4o"));
    // The staging address comes from the Show just before, so the order of these calls matters.
    // Row 4's own address must not replace it.
    EXPECT_EQ(win.PortalURL(), "https://staging.example/portal");
}

TEST_F(SettingsWindowTest, ModelOutsideTheRowListIsShownAndSavedAsItIs) {
    config::Config cfg = withBaseURL(row(1).BaseURL, "deepseek-v9");
    cfg.APIKey = "sk-1";
    win.Show(cfg);
    EXPECT_EQ(w(W::modelPopup)->items, row(1).Models);
    // -1 means that no list item is selected; the name lives on as the text of the editable popup.
    EXPECT_EQ(w(W::modelPopup)->selectedIndex, -1);
    EXPECT_EQ(w(W::modelPopup)->text, "deepseek-v9");
    config::Config out = cfg;
    win.Apply(out);
    // Comparing the whole record shows that applying an untouched form changes no setting at all.
    EXPECT_EQ(out, cfg);

    // An empty model selects the row's default.
    win.Show(withBaseURL(row(3).BaseURL, ""));
    // The row's default is the first model in its list.
    EXPECT_EQ(w(W::modelPopup)->selectedIndex, 0);
    EXPECT_EQ(w(W::modelPopup)->text, "qwen-plus");
}

TEST_F(SettingsWindowTest, SwitchingProvidersKeepsTypedTextOnlyForTheCustomItem) {
    win.Show(withBaseURL(row(1).BaseURL, "deepseek-chat"));
    // Moving to the custom item keeps the address and model of the row before as a starting point
    // for editing, but drops that row's model list.
    pick(9);
    EXPECT_EQ(w(W::baseURLField)->text, row(1).BaseURL);
    EXPECT_TRUE(w(W::baseURLField)->editable);
    EXPECT_TRUE(w(W::modelPopup)->items.empty());
    EXPECT_EQ(w(W::modelPopup)->text, "deepseek-chat");

    // A table row brings its own address, list and default model, so "deepseek-chat" gives way to
    // "gpt-4o-mini".
    pick(4);
    EXPECT_EQ(w(W::baseURLField)->text, row(4).BaseURL);
    EXPECT_FALSE(w(W::baseURLField)->editable);
    EXPECT_EQ(w(W::modelPopup)->items, row(4).Models);
    EXPECT_EQ(w(W::modelPopup)->text, "gpt-4o-mini");
    EXPECT_EQ(w(W::modelPopup)->selectedIndex, 0);

    // Row 0 turns the provider fields into the account pane.
    pick(0);
    EXPECT_TRUE(onScreen(W::loginButton));
    EXPECT_FALSE(onScreen(W::apiKeyField));
}

// The pane says where requests go and follows the form; a hand-entered base
// URL that is no http(s) address is refused on Save, the field marked and
// focused, until it is mended.
TEST_F(SettingsWindowTest, DestinationLineAndRefusedBaseURL) {
    config::Config c = withBaseURL(row(1).BaseURL, "deepseek-chat");
    // Save clicks in this test write to c, so this pointer has to be set before the first of them.
    cfg = &c;
    win.Show(c);
    EXPECT_EQ(w(W::destinationLabel)->text, "请求发往：api.deepseek.com");
    type(W::proxyField, "http://10.0.0.2:3128");
    // Typing in a text field raises no event bit. The line is refreshed by the calls that handle
    // makes on every tick.
    handle(tick());
    EXPECT_EQ(w(W::destinationLabel)->text, "请求发往：api.deepseek.com（经代理 10.0.0.2:3128）");
    pick(8);
    EXPECT_EQ(w(W::destinationLabel)->text, "请求发往：localhost:11434（经代理 10.0.0.2:3128）");
    // With the proxy empty, the part about it has to leave the line again.
    type(W::proxyField, "");

    pick(9);
    // Three ways to be wrong: another scheme, no scheme, and nothing entered.
    for (const char* bad : {"ftp://example.com/v1", "example.com/v1", ""}) {
        type(W::baseURLField, bad);
        click(W::saveButton);
        EXPECT_TRUE(win.IsShown()) << bad;
        EXPECT_EQ(saves, 0) << bad;
        EXPECT_TRUE(w(W::baseURLField)->marked) << bad;
        EXPECT_EQ(w(W::destinationLabel)->text, "Base URL 须以 http:// 或 https:// 开头，未保存");
        EXPECT_EQ(settingsWindow()->firstResponder.lock(), w(W::baseURLField));
    }
    // Refused from the basic pane too: the LLM pane comes up to show why.
    click(W::basicTabButton);
    click(W::saveButton);
    // Pane 1 is the LLM pane, the same number that OnTabChanged takes; pane 0 is the basic one.
    EXPECT_EQ(win.paneMode(), 1);
    EXPECT_TRUE(onScreen(W::baseURLField));

    type(W::baseURLField, "http://127.0.0.1:8080/v1");
    handle(tick());
    EXPECT_FALSE(w(W::baseURLField)->marked);
    EXPECT_EQ(w(W::destinationLabel)->text, "请求发往：127.0.0.1:8080");
    click(W::saveButton);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(c.BaseURL, "http://127.0.0.1:8080/v1");
    EXPECT_FALSE(win.IsShown());
    // A table row needs no check: its address is the table's.
    win.Show(withBaseURL(row(4).BaseURL));
    // The call also has to clear nothing by hand: the mark checked below must be absent for a row
    // whose address is fixed.
    EXPECT_TRUE(win.CheckForm());
    EXPECT_FALSE(w(W::baseURLField)->marked);
}

TEST_F(SettingsWindowTest, ProviderChangeIsFollowedOnceWhetherPolledOrReported) {
    win.Show(withBaseURL(row(1).BaseURL, "deepseek-chat"));
    // The pick is noticed by the per-tick poll before its action arrives.
    ASSERT_TRUE(w(W::providerPopup)->pick(6));
    // The pick changed the selection at once but its event is still queued, so the poll sees the
    // new row first. The window has to remember that it followed row 6, or the event would fill in
    // the row's default model a second time.
    win.PollProviderSelection();
    EXPECT_EQ(w(W::baseURLField)->text, row(6).BaseURL);
    // The user types a model; the late action must not reset it.
    type(W::modelPopup, "kimi-latest");
    handle(tick());
    EXPECT_EQ(w(W::modelPopup)->text, "kimi-latest");

    // A hidden window does not follow its combo box.
    win.Close();
    // The record is changed directly because a hidden widget refuses pick().
    w(W::providerPopup)->selectedIndex = 2;
    win.PollProviderSelection();
    // Row 6 is still shown, so the poll ignored the change to 2.
    EXPECT_EQ(w(W::baseURLField)->text, row(6).BaseURL);
}

TEST_F(SettingsWindowTest, ApplyParsesTheSecondsFields) {
    struct Case {
        const char* text;
        std::int64_t wantMS;  // the previous 7000 when refused
    };
    // Text that parses to nothing keeps the 7000 from before, while a number that is merely too
    // large is stored as one day.
    const Case cases[] = {{"2.5", 2500}, {" 3 ", 3000}, {"0", 7000},     {"-1", 7000},
                          {"", 7000},    {"abc", 7000}, {"1e400", 7000}, {"inf", 7000},
                          {"1e10", 86400000}};
    for (const auto& c : cases) {
        config::Config cfg = config::Default();
        cfg.BubbleShowMS = 7000;
        cfg.SelectDebounceMS = 7000;
        // The same window serves all cases; Show refills its fields from the fresh record, so
        // nothing typed for the previous case remains.
        win.Show(cfg);
        // The seconds fields are on the basic pane and take typing only while it is up.
        win.OnTabChanged(0);
        type(W::bubbleSecondsField, c.text);
        type(W::waitSecondsField, c.text);
        win.Apply(cfg);
        EXPECT_EQ(cfg.BubbleShowMS, c.wantMS) << '"' << c.text << '"';
        EXPECT_EQ(cfg.SelectDebounceMS, c.wantMS) << '"' << c.text << '"';
    }

    // A file's oversized value is shown as the day it stands for.
    config::Config big = config::Default();
    // 10 to the power of 18 still fits an int64, so the record can hold it; the form shows the cap
    // of 86400 seconds.
    big.BubbleShowMS = 1000000000000000000;
    big.SelectDebounceMS = 86400001;
    win.Show(big);
    win.OnTabChanged(0);
    EXPECT_EQ(w(W::bubbleSecondsField)->text, "86400");
    EXPECT_EQ(w(W::waitSecondsField)->text, "86400");
}

TEST_F(SettingsWindowTest, ApplyCopiesSwitchesAndProviderFieldsAsTyped) {
    config::Config cfg = withBaseURL(row(1).BaseURL, "deepseek-chat");
    win.Show(cfg);
    // The blanks around the key are deliberate input: the checks below expect them to be stored as
    // typed.
    type(W::apiKeyField, " sk-new ");
    type(W::proxyField, "http://127.0.0.1:8888");
    type(W::modelPopup, "deepseek-reasoner");
    win.OnTabChanged(0);
    ASSERT_TRUE(w(W::clipboardCheck)->click());
    ASSERT_TRUE(w(W::typedCheckBox)->click());
    // The basic pane is up at this point, yet the key, proxy and model typed on the other pane are
    // taken as well. Apply must not depend on which pane shows.
    win.Apply(cfg);
    EXPECT_EQ(cfg.APIKey, " sk-new ");
    EXPECT_EQ(cfg.ProxyURL, "http://127.0.0.1:8888");
    EXPECT_EQ(cfg.Model, "deepseek-reasoner");
    EXPECT_EQ(cfg.BaseURL, row(1).BaseURL);
    EXPECT_TRUE(cfg.ClipboardMonitor);
    // This switch is on by default, so one click turns it off, while the clipboard switch goes
    // from off to on.
    EXPECT_FALSE(cfg.TypedCheck);
    EXPECT_TRUE(cfg.SelectionCheck);

    // The custom item stores the base URL as typed.
    win.OnTabChanged(1);
    pick(9);
    type(W::baseURLField, "http://10.0.0.2:8000/v1/");
    win.Apply(cfg);
    // The closing slash stays because this is the custom item. A table row given with such a slash
    // is shown in the table's form instead.
    EXPECT_EQ(cfg.BaseURL, "http://10.0.0.2:8000/v1/");
    EXPECT_EQ(cfg.Model, "deepseek-reasoner");
}

TEST_F(SettingsWindowTest, ExcludedApplicationsAreEditedClearedAndNotUndoneByAnUntouchedSave) {
    config::Config cfg = config::Default();
    cfg.ExcludedApps = {"gedit", "kitty"};
    win.Show(cfg);
    click(W::basicTabButton);
    EXPECT_TRUE(onScreen(W::excludedField));
    EXPECT_EQ(w(W::excludedField)->text, "gedit, kitty");

    // Typed: cleaned on the way in.
    type(W::excludedField, " kitty, ,KeePassXC, keepassxc ");
    // The blank entry is dropped, and "keepassxc" repeats "KeePassXC" apart from case, so two
    // names remain.
    win.Apply(cfg);
    EXPECT_EQ(cfg.ExcludedApps, (std::vector<std::string>{"kitty", "KeePassXC"}));

    // The clear button empties the field; only Apply changes the record.
    win.Show(cfg);
    click(W::excludedClearButton);
    EXPECT_EQ(w(W::excludedField)->text, "");
    // The record still has both names, so a Cancel after the clear button would lose nothing.
    EXPECT_EQ(cfg.ExcludedApps.size(), 2u);
    win.Apply(cfg);
    EXPECT_TRUE(cfg.ExcludedApps.empty());

    // Added from the status menu while the window is open: the form follows,
    // and a Save that never touched the field keeps the addition.
    win.Show(cfg);
    cfg.ExcludedApps = {"gedit"};
    win.NoteExcludedApps(cfg.ExcludedApps);
    EXPECT_EQ(w(W::excludedField)->text, "gedit");
    cfg.ExcludedApps = {"gedit", "Firefox"};  // a second addition the window was not told of
    // The field holds what the window last put there, so it counts as untouched and Apply leaves
    // the record's list alone. Writing the field back would lose "Firefox".
    win.Apply(cfg);
    EXPECT_EQ(cfg.ExcludedApps, (std::vector<std::string>{"gedit", "Firefox"}));
    // One the user is editing is theirs to save.
    type(W::excludedField, "mousepad");
    // The field now differs from what the window put there, so the new list must not overwrite it.
    // The Apply below then replaces the whole list with the typed one.
    win.NoteExcludedApps({"gedit", "Firefox", "kitty"});
    EXPECT_EQ(w(W::excludedField)->text, "mousepad");
    win.Apply(cfg);
    EXPECT_EQ(cfg.ExcludedApps, (std::vector<std::string>{"mousepad"}));
}

TEST_F(SettingsWindowTest, BuiltInRowSavedOverAnExternalProviderKeepsItsFields) {
    config::Config cfg = withBaseURL(row(1).BaseURL, "deepseek-chat");
    cfg.APIKey = "sk-1";
    cfg.ProxyURL = "http://proxy:3128";
    win.Show(cfg);
    type(W::apiKeyField, "sk-edited");
    // The edited key is off screen once row 0 is chosen.
    pick(0);
    // On the built-in row Apply takes the address and leaves key, proxy and model as they were, so
    // going back to the external provider later does not mean entering them again.
    win.Apply(cfg);
    EXPECT_EQ(cfg.BaseURL, row(0).BaseURL);
    EXPECT_EQ(cfg.APIKey, "sk-1");
    EXPECT_EQ(cfg.ProxyURL, "http://proxy:3128");
    EXPECT_EQ(cfg.Model, "deepseek-chat");

    // The built-in service at another address stays where it is.
    cfg.BaseURL = "https://staging.example/v1";
    cfg.VelqoRefreshToken = "r";
    // The address is not in the table, and the sign-in marks it as the built-in service; saving
    // must not turn it into row 0's address.
    win.Show(cfg);
    win.Apply(cfg);
    EXPECT_EQ(cfg.BaseURL, "https://staging.example/v1");
}

TEST_F(SettingsWindowTest, AccountPaneFollowsSignInAndSignOut) {
    win.Show(config::Default());
    type(W::emailField, "a");
    type(W::passwordField, "secret");
    EXPECT_EQ(win.LoginForm().email, "a");
    EXPECT_EQ(win.LoginForm().password, "secret");
    win.SetHint("登录中…");
    EXPECT_EQ(w(W::hintLabel)->text, "登录中…");

    win.SetLoggedIn("a", 1234);
    EXPECT_EQ(w(W::emailField)->text, "a");
    EXPECT_EQ(w(W::balanceLabel)->text, "余额 12.34 元");
    EXPECT_TRUE(onScreen(W::balanceLabel));
    EXPECT_FALSE(onScreen(W::passwordField));
    // The password is wiped on signing in and is still empty after signing out, so it does not
    // linger in a hidden field.
    EXPECT_EQ(w(W::passwordField)->text, "");
    EXPECT_EQ(w(W::loginButton)->title, "退出登录");
    // One button serves both purposes, and the bit it raises follows its title. tick() is read
    // directly here because handle() does nothing with the sign-in bits.
    ASSERT_TRUE(w(W::loginButton)->click());
    EXPECT_EQ(tick(), appkit::EvLogout);

    win.SetLoggedOut();
    // The email stays in place for the next sign-in; only the password has to be entered again.
    EXPECT_EQ(w(W::emailField)->text, "a");
    EXPECT_TRUE(onScreen(W::passwordField));
    EXPECT_EQ(w(W::passwordField)->text, "");
    EXPECT_FALSE(onScreen(W::balanceLabel));
    EXPECT_EQ(w(W::loginButton)->title, "登录");
    ASSERT_TRUE(w(W::loginButton)->click());
    EXPECT_EQ(tick(), appkit::EvLogin);
}

TEST_F(SettingsWindowTest, AccountButtonsKeepTheirTitleWhileTheAccountPaneIsHidden) {
    win.Show(config::Default());
    win.OnTabChanged(0);
    // The sign-in changes the window's state while the button is hidden. Title and tag are brought
    // up to date together when the pane comes back.
    win.SetLoggedIn("a", 5);
    EXPECT_EQ(w(W::loginButton)->title, "登录");
    EXPECT_EQ(w(W::loginButton)->tag, appkit::TagLogin);
    win.OnTabChanged(1);
    EXPECT_EQ(w(W::loginButton)->title, "退出登录");
    EXPECT_EQ(w(W::loginButton)->tag, appkit::TagLogout);
}

TEST_F(SettingsWindowTest, AccountCallsBeforeTheWindowExistsOnlyKeepState) {
    EXPECT_EQ(win.LoginForm().email, "");
    win.SetHint("x");
    // No widget exists yet, so each of these calls has to cope without one.
    win.SetLoggedIn("a", 250);
    win.Close();
    win.RecheckFocus();
    // Only Show may build the window, so the calls above must have made no widgets.
    EXPECT_TRUE(desktop.widgets().all().empty());
    // Close and the recheck after it hand the keyboard back once between them, even though no
    // window was ever shown.
    EXPECT_EQ(desktop.shell().deactivateCount, 1);
    // Show recomputes the sign-in from the configuration.
    win.Show(config::Default());
    // The default configuration has no sign-in, so the state left by SetLoggedIn is dropped.
    EXPECT_FALSE(win.loggedIn());
}

TEST_F(SettingsWindowTest, QRCodeTogglesAndComesBackWithTheWindow) {
    win.Show(config::Default());
    const std::string portal = win.PortalURL();
    EXPECT_EQ(portal, std::string(config::kVelqoHost) + "/portal");

    click(W::qrButton);
    EXPECT_TRUE(win.qrShown());
    EXPECT_TRUE(onScreen(W::qrImage));
    EXPECT_EQ(w(W::qrImage)->qrText, portal);
    EXPECT_EQ(w(W::qrButton)->title, "链接");
    WidgetPtr zoom = qrWindow();
    ASSERT_TRUE(zoom);
    EXPECT_TRUE(zoom->shown);
    EXPECT_EQ(zoom->frame.width, 260);
    EXPECT_EQ(zoom->frame.height, 300);
    ASSERT_EQ(zoom->children.size(), 1u);
    // (260 - 200) / 2 = 30, so the enlarged code is centred across the window.
    EXPECT_EQ(zoom->children[0]->frame, (platform::Rect{30, 70, 200, 200}));
    EXPECT_EQ(zoom->children[0]->qrText, portal);

    click(W::qrButton);
    EXPECT_FALSE(win.qrShown());
    EXPECT_FALSE(onScreen(W::qrImage));
    EXPECT_FALSE(zoom->shown);
    EXPECT_EQ(w(W::qrButton)->title, "二维码");

    // Closing the enlarged window leaves the code toggled on.
    click(W::qrButton);
    zoom->userClose();
    // The tick lets the window notice the closing; the toggle, its title and the small code must
    // survive it.
    handle(tick());
    EXPECT_TRUE(win.qrShown());
    EXPECT_EQ(w(W::qrButton)->title, "链接");
    EXPECT_TRUE(onScreen(W::qrImage));

    // Closing the settings window hides both; reopening brings back only the
    // small code.
    click(W::qrButton);
    // The toggle was still on, so the click before turned it off. This second click turns it on
    // again and brings back the enlarged window.
    click(W::qrButton);
    ASSERT_TRUE(zoom->shown);
    click(W::cancelButton);
    EXPECT_FALSE(zoom->shown);
    EXPECT_FALSE(win.IsShown());
    win.Show(config::Default());
    EXPECT_TRUE(onScreen(W::qrImage));
    // The toggle is remembered across closing, but reopening the settings does not raise the
    // enlarged window by itself.
    EXPECT_FALSE(zoom->shown);
    // One enlarged window for the whole process.
    EXPECT_EQ(std::ranges::count_if(desktop.widgets().all(),
                                    [](const WidgetPtr& p) {
                                        return p->kind == WidgetKind::Window &&
                                               p->title == kQRWindowTitle;
                                    }),
              1);
}

TEST_F(SettingsWindowTest, ClosingGivesTheKeyboardBack) {
    win.Show(config::Default());
    EXPECT_TRUE(win.IsShown());
    win.RecheckFocus();
    EXPECT_EQ(desktop.shell().deactivateCount, 0);

    // The title-bar close button: given back within one tick, once.
    settingsWindow()->userClose();
    // The window was closed without a call to Close, so this check has to find out. The repeat
    // shows that the keyboard is given back once and not on every tick.
    win.RecheckFocus();
    win.RecheckFocus();
    EXPECT_EQ(desktop.shell().deactivateCount, 1);

    win.Show(config::Default());
    click(W::cancelButton);
    EXPECT_FALSE(win.IsShown());
    // Cancel runs Close and then RecheckFocus within the same handle(), and the two together add
    // one to the count.
    EXPECT_EQ(desktop.shell().deactivateCount, 2);
}

TEST_F(SettingsWindowTest, ReopeningDropsUnsavedEditsButActivateKeepsThem) {
    config::Config cfg = withBaseURL(row(1).BaseURL, "deepseek-chat");
    cfg.APIKey = "sk-1";
    win.Show(cfg);
    type(W::apiKeyField, "sk-typed");
    // Activate raises the window without reading the configuration, so what was typed stays.
    win.Activate();
    EXPECT_EQ(w(W::apiKeyField)->text, "sk-typed");
    EXPECT_EQ(settingsWindow()->showCount, 2);
    win.Close();
    // Show fills the form from cfg again, which never received the typed key.
    win.Show(cfg);
    EXPECT_EQ(w(W::apiKeyField)->text, "sk-1");
}

TEST_F(SettingsWindowTest, OpeningAnOpenWindowOnlyRaisesIt) {
    base::OutputCapture out;
    config::Config cfg = withBaseURL(row(1).BaseURL, "deepseek-chat");
    win.Open(cfg);
    EXPECT_EQ(out.text(), "打开设置窗口…\n");
    type(W::apiKeyField, "sk-typed");
    // The capture is emptied so that the next check sees only what the second Open prints.
    out.clear();
    win.Open(cfg);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(w(W::apiKeyField)->text, "sk-typed");
    EXPECT_EQ(settingsWindow()->showCount, 2);
    settingsWindow()->userClose();
    // After the title-bar close, Open counts as a new opening: it prints its line and refills the
    // form. cfg holds no key, so the typed one is gone.
    win.Open(cfg);
    EXPECT_EQ(out.text(), "打开设置窗口…\n");
    EXPECT_EQ(w(W::apiKeyField)->text, "");
}

// The whole road of a changed setting: open, switch panes, type, save with
// the button through the event mask, reopen.
class SettingsSession : public SettingsWindowTest {
  protected:
    // Each test gets its own new directory, so the user's real configuration is not touched and
    // tests do not see each other's files.
    void SetUp() override {
        char tmpl[] = "/tmp/mivra-settings-test-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and
        // not a pointer to a literal.
        home = mkdtemp(tmpl);
        // The home directory is the only location given. The path is reset after this, so that it
        // is worked out from the new locations.
        config::setLocationsForTesting(config::Locations{std::nullopt, std::nullopt, home});
        config::resetPathForTesting();
    }
    void TearDown() override {
        // The locations are put back before the directory is removed, so that later tests do not
        // point into a deleted one.
        config::setLocationsForTesting(std::nullopt);
        config::resetPathForTesting();
        fs::remove_all(home);
    }
    std::string home;
};

TEST_F(SettingsSession, ChangedSecondsAreSavedAndTheWindowReopensOnTheBasicPane) {
    // The home directory is new and empty, so this also shows that loading without a saved file
    // succeeds.
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.has_value());
    config::Config record = *loaded;
    // handle() applies and saves through this pointer, so it has to be set before Return is
    // pressed.
    cfg = &record;

    win.Show(record);
    EXPECT_TRUE(onScreen(W::providerPopup));
    click(W::basicTabButton);
    EXPECT_EQ(win.paneMode(), 0);
    EXPECT_TRUE(onScreen(W::bubbleSecondsField));
    EXPECT_FALSE(onScreen(W::providerPopup));
    EXPECT_TRUE(w(W::basicTabButton)->selected);

    type(W::bubbleSecondsField, "2.5");
    // Return presses the default button, "Save".
    ASSERT_TRUE(settingsWindow()->pressReturn());
    // Return only queued the button's event; the save itself happens here, along the same road as
    // a click.
    handle(tick());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(win.IsShown());
    EXPECT_EQ(record.BubbleShowMS, 2500);

    // Read from disk again, not from memory. The comparison of whole records below shows that no
    // other setting changed on the way through the file.
    auto reread = config::Load();
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->BubbleShowMS, 2500);
    EXPECT_EQ(*reread, record);

    win.Show(*reread);
    // Show does not reset the pane: the window comes back on the one that was up when it closed.
    EXPECT_EQ(win.paneMode(), 0);
    EXPECT_TRUE(onScreen(W::bubbleSecondsField));
    EXPECT_EQ(w(W::bubbleSecondsField)->text, "2.5");
    EXPECT_FALSE(onScreen(W::apiKeyField));
    EXPECT_FALSE(onScreen(W::loginButton));
}

}  // namespace
