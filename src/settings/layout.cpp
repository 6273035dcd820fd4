/*
 * Builds the settings window's widget table at compile time and decides which widgets show for a
 * given form state. The table is filled by widget id, so spec() can index it directly, and a
 * static_assert stops the build when a slot is left empty. The panes reuse the same rows: the API
 * key field and the email field have the same frame at y 158, and only visibilityFor() keeps them
 * from showing together. A new widget therefore needs both a table entry and a place in a show()
 * call, or it stays hidden.
 */
#include "settings/layout.hpp"

namespace mivra::settings {

namespace {

using enum W;

constexpr WidgetSpec button(W id, Frame f, const char* title, int tag) {
    return {.id = id, .kind = Kind::Button, .frame = f, .text = title, .tag = tag};
}
// Labels are centred unless `left` is set; the left-aligned ones are the texts that start in the
// field column at x 120.
constexpr WidgetSpec label(W id, Frame f, const char* text, bool left = false) {
    return {.id = id, .kind = Kind::Label, .frame = f, .text = text, .leftAligned = left};
}
// The initial text is "" and not null, because tableComplete() takes a null text as the sign of a
// slot nobody filled.
constexpr WidgetSpec field(W id, Frame f, bool secure = false) {
    return {.id = id, .kind = Kind::TextField, .frame = f, .text = "", .secure = secure};
}
constexpr WidgetSpec check(W id, Frame f, const char* title) {
    return {.id = id, .kind = Kind::Checkbox, .frame = f, .text = title};
}

constexpr std::array<WidgetSpec, kWidgetCount> kLayout = [] {
    std::array<WidgetSpec, kWidgetCount> t{};
    // Stores by id, so the order of the calls below is free. A second spec with the same id
    // silently replaces the first.
    auto set = [&t](WidgetSpec s) { t[idx(s.id)] = s; };

    WidgetSpec basic = button(basicTabButton, {20, 222, 110, 26}, "基础配置", appkit::TagPaneBasic);
    basic.paneButton = true;
    set(basic);
    WidgetSpec llm = button(llmTabButton, {140, 222, 110, 26}, "LLM", appkit::TagPaneLLM);
    llm.paneButton = true;
    set(llm);

    // Rows 30 points apart from the top, the same in every pane. The
    // provider comes first: it decides what the rows below it ask for (a
    // key and an endpoint, or the built-in service's account), so no pane
    // starts with an empty row.
    set(label(providerLabel, {20, 188, 90, 22}, "Provider"));
    set({.id = providerPopup,
         .kind = Kind::Popup,
         .frame = {120, 188, 320, 26},
         .text = "",
         .tag = appkit::TagProviderChanged});
    // The providers' keys start with "sk".
    set(label(apiKeyLabel, {20, 158, 90, 22}, "API Key (sk)"));
    set(field(apiKeyField, {120, 158, 320, 22}, true));
    set(label(baseURLLabel, {20, 128, 90, 22}, "Base URL"));
    set(field(baseURLField, {120, 128, 320, 22}));
    set(label(modelLabel, {20, 98, 90, 22}, "Model"));
    set({.id = modelPopup,
         .kind = Kind::Popup,
         .frame = {120, 98, 320, 26},
         .text = "",
         .tag = appkit::TagModelPicked,
         .editable = true});
    set(label(proxyLabel, {20, 68, 90, 22}, "Proxy"));
    set(field(proxyField, {120, 68, 320, 22}));

    set(label(emailLabel, {20, 158, 90, 22}, "邮箱"));
    set(field(emailField, {120, 158, 320, 22}));
    set(label(passwordLabel, {20, 128, 90, 22}, "密码"));
    set(field(passwordField, {120, 128, 320, 22}, true));
    set(label(balanceLabel, {120, 128, 320, 22}, "", true));
    set(button(loginButton, {120, 98, 100, 28}, "登录", appkit::TagLogin));
    set(button(portalButton, {230, 98, 100, 28}, "注册/友情捐献", appkit::TagOpenPortal));
    set(button(qrButton, {340, 98, 100, 28}, "二维码", appkit::TagShowQR));
    set(label(hintLabel, {120, 68, 320, 22}, "", true));
    set({.id = qrImage, .kind = Kind::ImageView, .frame = {20, 8, 80, 80}, .text = ""});

    set(label(bubbleSecondsLabel, {20, 188, 90, 22}, "气泡停留(秒)"));
    set(field(bubbleSecondsField, {120, 188, 90, 22}));
    set(label(waitSecondsLabel, {20, 158, 90, 22}, "弹出等待(秒)"));
    set(field(waitSecondsField, {120, 158, 90, 22}));
    set(check(clipboardCheck, {120, 128, 320, 22}, "开启剪贴板监控"));
    set(check(typedCheckBox, {120, 98, 320, 22}, "开启输入文字语法检测"));
    set(check(selectionCheckBox, {120, 68, 320, 22}, "开启输入框选中文字语法检测"));
    set(label(excludedLabel, {20, 38, 90, 22}, "停用的应用"));
    set(field(excludedField, {120, 38, 250, 22}));
    set(button(excludedClearButton, {376, 38, 64, 22}, "清空", appkit::TagExcludedClear));

    // Where the LLM pane's requests go, or why Save refused the form.
    set(label(destinationLabel, {120, 38, 320, 22}, "", true));

    // The last row sits below the grid, clear of the row above it.
    WidgetSpec save = button(saveButton, {230, 8, 100, 28}, "Save", appkit::TagSettingsSave);
    save.isDefault = true;
    set(save);
    set(button(cancelButton, {340, 8, 100, 28}, "Cancel", appkit::TagSettingsCancel));
    return t;
}();

// Walks the ids in enum order, holds back three of them and appends those at the end. Three
// skipped and three appended fill the array exactly, so a further id held back in the loop must
// also be appended below.
constexpr std::array<W, kWidgetCount> kCreationOrder = [] {
    std::array<W, kWidgetCount> order{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kWidgetCount; ++i) {
        W w = static_cast<W>(i);
        if (w == qrImage || w == saveButton || w == cancelButton) continue;
        order[n++] = w;
    }
    order[n++] = qrImage;
    order[n++] = saveButton;
    order[n++] = cancelButton;
    return order;
}();

// Every slot of the table is filled, each with its own id.
constexpr bool tableComplete() {
    for (std::size_t i = 0; i < kWidgetCount; ++i) {
        // An unfilled slot has id 0 and a null text. The id test alone would miss an empty slot 0,
        // so the text is tested too. A spec entered under the wrong id is caught when it leaves
        // its own slot empty.
        if (idx(kLayout[i].id) != i || kLayout[i].text == nullptr) return false;
    }
    return true;
}
static_assert(tableComplete());

}  // namespace

std::span<const WidgetSpec, kWidgetCount> layout() { return kLayout; }

std::span<const W, kWidgetCount> creationOrder() { return kCreationOrder; }

// Works from the input alone and keeps no state. With llmPane, builtinRow and loggedIn set, the
// provider row, the account widgets and the balance show, while the password, the API key rows and
// the basic pane are hidden.
Visibility visibilityFor(const VisibilityInput& in) {
    const bool L = in.llmPane;
    const bool B = in.builtinRow;
    // The account pane is not a tab of its own: it is the LLM pane while the provider box stands
    // on the built-in row.
    const bool A = L && B;
    const bool I = in.loggedIn;
    const bool Q = in.qrShown;

    Visibility v;
    v.basicTabSelected = !L;
    v.llmTabSelected = L;
    v.accountPane = A;
    // Assigns rather than adds, so for an id named in two calls the later one would win. Each id
    // is named once, and `visible` starts out all false.
    auto show = [&v](std::initializer_list<W> ws, bool on) {
        for (W w : ws) v.visible[idx(w)] = on;
    };
    show({basicTabButton, llmTabButton, saveButton, cancelButton}, true);
    show({providerLabel, providerPopup}, L);
    show({apiKeyLabel, apiKeyField, baseURLLabel, baseURLField, modelLabel, modelPopup, proxyLabel,
          proxyField},
         L && !B);
    show({emailLabel, emailField, loginButton, portalButton, qrButton, hintLabel}, A);
    // The password field and the balance label share one frame, so their conditions must exclude
    // each other.
    show({passwordLabel, passwordField}, A && !I);
    show({balanceLabel}, A && I);
    show({qrImage}, A && Q);
    // Shows for built-in and external providers alike. The excluded-applications field sits in the
    // same row, which works because it shows only in the basic pane.
    show({destinationLabel}, L);
    show({bubbleSecondsLabel, bubbleSecondsField, waitSecondsLabel, waitSecondsField,
          clipboardCheck, typedCheckBox, selectionCheckBox, excludedLabel, excludedField,
          excludedClearButton},
         !L);
    return v;
}

}  // namespace mivra::settings
