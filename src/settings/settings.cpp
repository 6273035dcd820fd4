/*
 * Runs the settings window: makes its widgets once from the layout table, fills them from a
 * Config, and writes the form back in Apply(). The first Show() builds the window and later ones
 * refill the same widgets; until then window_ is null, so methods that may be called earlier test
 * it first. Events change a member or a widget and then call updateVisibility(), which works out
 * afresh what shows from the tab, the provider box, the login and the QR toggle. Text fields raise
 * no events, so PollProviderSelection() has to be called repeatedly to keep the destination line
 * current.
 */
#include "settings/settings.hpp"

#include "base/log.hpp"
#include "settings/form.hpp"

namespace mivra::settings {

using enum W;

// No native control is made here; build() does that on the first Show(). `widgets` must outlive
// this object, which keeps the controls made by it.
SettingsWindow::SettingsWindow(platform::Widgets& widgets, appkit::ShellServices& shell)
    : widgets_(widgets), shell_(shell) {}

SettingsWindow::~SettingsWindow() = default;

// build() appends the custom row after the provider table, so its index equals the table's size:
// with three providers at 0 to 2 it is 3.
int SettingsWindow::customIdx() const { return static_cast<int>(config::Providers().size()); }

bool SettingsWindow::IsShown() const { return window_ && window_->visible(); }

// The built-in service is row 0 of the provider table. This reads the box itself, so it reflects a
// choice that has not been saved yet.
bool SettingsWindow::IsBuiltinMode() const {
    return window_ && popup(providerPopup).selectedIndex() == 0;
}

// Creates in creationOrder() but adds to the window in enum order, hence two separate loops. Both
// reach a widget through its id in views_, so the difference in order does not mix them up.
void SettingsWindow::build() {
    shell_.InitApplication();
    window_ = widgets_.newWindow(kWindowTitle, kWindowWidth, kWindowHeight);

    for (W w : creationOrder()) {
        const WidgetSpec& s = spec(w);
        std::unique_ptr<platform::View> v;
        switch (s.kind) {
            case Kind::Button: {
                auto b = widgets_.newButton(s.text, s.tag, s.isDefault, s.frame);
                if (s.paneButton) {
                    b->setStyle(platform::ButtonStyle::Inline);
                    b->setFontSize(kPaneButtonFontSize);
                }
                v = std::move(b);
                break;
            }
            case Kind::Label: {
                auto l = widgets_.newLabel(s.text, s.frame);
                if (s.leftAligned) l->setAlignment(platform::Alignment::Left);
                v = std::move(l);
                break;
            }
            case Kind::TextField:
                v = widgets_.newTextField(s.text, s.secure, s.frame);
                break;
            case Kind::Popup: {
                auto p = widgets_.newPopup(s.frame, s.tag);
                // newPopup() returns an editable box, so only the boxes limited to their list need
                // a change.
                if (!s.editable) p->setEditable(false);
                v = std::move(p);
                break;
            }
            case Kind::ImageView:
                v = widgets_.newImageView(s.text, s.frame);
                break;
            case Kind::Checkbox:
                v = widgets_.newCheckbox(s.text, s.frame);
                break;
        }
        views_[idx(w)] = std::move(v);
    }

    // Items go in table order, so an index in the box is also an index into config::Providers().
    // Code below relies on this wherever it uses selectedIndex().
    auto& providers = popup(providerPopup);
    for (const auto& row : config::Providers()) providers.addItem(row.Name);
    providers.addItem(kCustomProvider);

    for (std::size_t i = 0; i < kWidgetCount; ++i) window_->addSubview(*views_[i]);
    // Comes after the views are added, since a window ignores a focus request for a view that is
    // not its own.
    window_->makeFirstResponder(view(apiKeyField));
}

// Overwrites whatever was typed with the values of `cfg`. The selected tab is not reset, so a
// reopened window shows the pane it was left on.
void SettingsWindow::Show(const config::Config& cfg) {
    if (!window_) build();
    fill(cfg);
    selectProvider(cfg);
    if (config::IsBuiltin(cfg)) portalBase_ = cfg.BaseURL;
    // Recorded after selectProvider(), so the next syncProvider() sees no change. Otherwise it
    // would take the loaded row for a new choice and replace the saved model and any address
    // outside the table.
    lastProviderIdx_ = popup(providerPopup).selectedIndex();

    field(baseURLField).setMarked(false);
    // Forces a redraw of the line: the key built in refreshDestination() holds at least a newline
    // and so never equals the empty string.
    destinationFor_.clear();
    refreshDestination();

    field(emailField).setText(cfg.VelqoEmail);
    // Both the email and the refresh token are needed. The balance is not in the configuration, so
    // the last one given to SetLoggedIn() is shown.
    loggedIn_ = !cfg.VelqoEmail.empty() && !cfg.VelqoRefreshToken.empty();
    if (loggedIn_) label(balanceLabel).setText(formatBalance(shownBalance_));

    updateVisibility();
    window_->centerOnMouseScreen();
    window_->show();
    activated_ = true;
}

// A window already on screen is only brought to the front, without a refill, so edits in progress
// survive.
void SettingsWindow::Open(const config::Config& cfg) {
    if (IsShown()) {
        Activate();
        return;
    }
    base::print("打开设置窗口…\n");
    Show(cfg);
}

void SettingsWindow::fill(const config::Config& cfg) {
    field(apiKeyField).setText(cfg.APIKey);
    field(proxyField).setText(cfg.ProxyURL);
    checkbox(clipboardCheck).setChecked(cfg.ClipboardMonitor);
    checkbox(typedCheckBox).setChecked(cfg.TypedCheck);
    checkbox(selectionCheckBox).setChecked(cfg.SelectionCheck);
    // Capped at the same maximum as in parseSeconds(), so the field shows a value that saving
    // would keep. 1500 ms appears as "1.5".
    field(bubbleSecondsField).setText(formatSeconds(std::min(cfg.BubbleShowMS, config::kMaxMillis)));
    field(waitSecondsField).setText(formatSeconds(std::min(cfg.SelectDebounceMS, config::kMaxMillis)));
    // Remembered exactly as shown: NoteExcludedApps() and Apply() compare the field with it to
    // tell whether the user edited the list.
    excludedShown_ = formatAppList(cfg.ExcludedApps);
    field(excludedField).setText(excludedShown_);
}

void SettingsWindow::OnClearExcluded() {
    if (window_) field(excludedField).setText("");
}

// Takes over a list changed elsewhere only while the field is untouched. After an edit
// excludedShown_ keeps its old value too, so Apply() still sees a difference and saves what the
// user typed.
void SettingsWindow::NoteExcludedApps(const std::vector<std::string>& names) {
    if (!window_ || field(excludedField).text() != excludedShown_) return;
    excludedShown_ = formatAppList(names);
    field(excludedField).setText(excludedShown_);
}

// Must not go through syncProvider(), which would replace the configured model with the row's
// first one. Selecting by program raises no action, so nothing else calls it here.
void SettingsWindow::selectProvider(const config::Config& cfg) {
    auto& providers = popup(providerPopup);
    auto& baseURL = field(baseURLField);
    const config::ProviderMatch match = config::FindProvider(cfg.BaseURL);
    if (match.found) {
        providers.selectIndex(match.index);
        baseURL.setText(match.row.BaseURL);
        baseURL.setEditable(false);
        rebuildModelPopup(match.row.Models, cfg.Model);
        return;
    }
    // The built-in service at an address outside the table is still the
    // built-in row; anything else is a hand-entered provider.
    providers.selectIndex(cfg.VelqoRefreshToken.empty() ? customIdx() : 0);
    baseURL.setText(cfg.BaseURL);
    baseURL.setEditable(true);
    auto& models = popup(modelPopup);
    models.removeAllItems();
    models.setText(cfg.Model);
}

// Shows `current` by selecting it if listed, or as free text if not, which leaves selectedIndex()
// at -1. An empty `current` picks the first model; with an empty list selectIndex(0) does nothing.
void SettingsWindow::rebuildModelPopup(const std::vector<std::string>& models,
                                       std::string_view current) {
    auto& box = popup(modelPopup);
    box.removeAllItems();
    for (const auto& m : models) box.addItem(m);
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i] == current) {
            box.selectIndex(static_cast<int>(i));
            return;
        }
    }
    if (!current.empty()) {
        box.setText(current);
    } else {
        box.selectIndex(0);
    }
}

void SettingsWindow::Activate() {
    if (window_) window_->show();
}

void SettingsWindow::Close() {
    if (window_) {
        window_->close();
        // A window still visible after close() is taken off the screen directly.
        if (window_->visible()) window_->orderOut();
    }
    if (qrWindow_ && qrWindow_->visible()) qrWindow_->orderOut();
    // Cleared so that a later RecheckFocus() does not deactivate the application a second time.
    activated_ = false;
    shell_.Deactivate();
}

// Covers a window that went away without Close(), for example by its title bar. activated_ limits
// this to one Deactivate() per Show().
void SettingsWindow::RecheckFocus() {
    if (activated_ && !IsShown()) {
        activated_ = false;
        shell_.Deactivate();
    }
}

// Catches a provider change that came without an event, as well as typing in the Base URL and
// proxy fields, which have no action.
void SettingsWindow::PollProviderSelection() {
    if (!IsShown()) return;
    syncProvider();
    refreshDestination();
}

void SettingsWindow::refreshDestination() {
    if (!window_) return;
    const std::string url = field(baseURLField).text();
    // The proxy field belongs to the external providers; the built-in
    // service uses the saved one.
    const std::string proxy = field(proxyField).text();
    // The newline keeps the two parts apart, so moving characters from one field to the other
    // still gives a new key. CheckForm() builds the same key and must stay in step.
    std::string key = url + '\n' + proxy;
    if (key == destinationFor_) return;
    destinationFor_ = std::move(key);
    std::string line;
    if (url.empty()) {
        line = "请求发往：（未填写 Base URL）";
    } else if (!config::IsHTTPURL(url)) {
        line = "Base URL 须以 http:// 或 https:// 开头";
    } else {
        // Only an address that passes the check clears the mark here; an empty or malformed one
        // leaves the field marked.
        field(baseURLField).setMarked(false);
        line = "请求发往：" + config::DestinationHost(url);
        if (!proxy.empty()) line += "（经代理 " + config::DestinationHost(proxy) + "）";
    }
    label(destinationLabel).setText(line);
}

// Returns false when the form must not be saved, after pointing the user at the field. Only a
// custom provider is checked, because table rows supply their own address. Without a window there
// is nothing to refuse.
bool SettingsWindow::CheckForm() {
    if (!window_) return true;
    const int i = popup(providerPopup).selectedIndex();
    const bool custom = i < 0 || i >= static_cast<int>(config::Providers().size());
    if (!custom || config::IsHTTPURL(field(baseURLField).text())) return true;
    field(baseURLField).setMarked(true);
    // Switches to the LLM tab first, since the field about to get the focus is hidden in the basic
    // pane.
    paneMode_ = 1;
    updateVisibility();
    label(destinationLabel).setText("Base URL 须以 http:// 或 https:// 开头，未保存");
    // The refusal stays until the field (or the proxy) changes.
    destinationFor_ = field(baseURLField).text() + '\n' + field(proxyField).text();
    window_->makeFirstResponder(view(baseURLField));
    return false;
}

void SettingsWindow::OnProviderChanged() { syncProvider(); }

// Reached from both the box's event and the poll. lastProviderIdx_ makes the second call for the
// same choice do nothing, so a model picked or an address typed since then is not overwritten.
void SettingsWindow::syncProvider() {
    if (!window_) return;
    const int i = popup(providerPopup).selectedIndex();
    if (i == lastProviderIdx_) return;
    lastProviderIdx_ = i;

    const auto& rows = config::Providers();
    if (i < 0 || i >= static_cast<int>(rows.size())) {
        // A hand-entered provider keeps the model name typed so far; only
        // the list of the previous row goes.
        auto& models = popup(modelPopup);
        // Read before the list is emptied and put back afterwards as free text, with no item
        // selected.
        const std::string model = models.text();
        models.removeAllItems();
        models.setText(model);
        // The previous row's address stays in the field as a starting point for editing.
        field(baseURLField).setEditable(true);
    } else {
        const auto& row = rows[static_cast<std::size_t>(i)];
        field(baseURLField).setText(row.BaseURL);
        field(baseURLField).setEditable(false);
        // The old model belongs to another provider, so the empty name makes the new row's first
        // model the choice.
        rebuildModelPopup(row.Models, "");
    }
    refreshDestination();
    updateVisibility();
}

// Mode 1 is the LLM pane; any other value shows the basic pane.
void SettingsWindow::OnTabChanged(int mode) {
    paneMode_ = mode;
    updateVisibility();
}

// Sets every widget's hidden state on each call, so callers need not know what showed before. They
// must update the members or the provider box first.
void SettingsWindow::updateVisibility() {
    if (!window_) return;
    const Visibility v = visibilityFor({.llmPane = paneMode_ == 1,
                                        .builtinRow = IsBuiltinMode(),
                                        .loggedIn = loggedIn_,
                                        .qrShown = qrShown_});
    for (std::size_t i = 0; i < kWidgetCount; ++i) views_[i]->setHidden(!v.visible[i]);
    button(basicTabButton).setSelected(v.basicTabSelected);
    button(llmTabButton).setSelected(v.llmTabSelected);
    // The buttons below are hidden now, so their titles may lag; the next call with the account
    // pane showing sets them again.
    if (!v.accountPane) return;

    // Title and tag change together, so the button always raises the event
    // its title names.
    auto& login = button(loginButton);
    if (loggedIn_) {
        login.setTitle("退出登录");
        login.setTag(appkit::TagLogout);
    } else {
        login.setTitle("登录");
        login.setTag(appkit::TagLogin);
    }
    button(qrButton).setTitle(qrShown_ ? "链接" : "二维码");
}

// Writes the form into `cfg` and leaves alone what it has no valid value for. CheckForm() is not
// called here, so a custom address is taken as typed.
void SettingsWindow::Apply(config::Config& cfg) {
    if (!window_) return;
    cfg.ClipboardMonitor = checkbox(clipboardCheck).checked();
    cfg.TypedCheck = checkbox(typedCheckBox).checked();
    cfg.SelectionCheck = checkbox(selectionCheckBox).checked();
    // Text that does not parse keeps the old setting: "2.5" stores 2500, while "abc" or "0"
    // changes nothing.
    if (auto ms = parseSeconds(field(bubbleSecondsField).text())) cfg.BubbleShowMS = *ms;
    if (auto ms = parseSeconds(field(waitSecondsField).text())) cfg.SelectDebounceMS = *ms;
    // An untouched field leaves the list in `cfg` alone, which avoids a round trip through text
    // that would split a name containing a comma.
    if (const std::string apps = field(excludedField).text(); apps != excludedShown_) {
        cfg.ExcludedApps = parseAppList(apps);
    }

    const auto& rows = config::Providers();
    const int i = popup(providerPopup).selectedIndex();
    // With an empty provider table index 0 is the custom row, so that case must go on to the code
    // below.
    if (i == 0 && !rows.empty()) {
        // The built-in service keeps the external provider's key, proxy and
        // model for a later switch back.
        if (!config::IsBuiltin(cfg)) cfg.BaseURL = rows[0].BaseURL;
        return;
    }
    cfg.APIKey = field(apiKeyField).text();
    cfg.ProxyURL = field(proxyField).text();
    cfg.Model = popup(modelPopup).text();
    // No selection (-1) and the custom row both take the typed address; a table row takes the
    // table's.
    if (i < 0 || i >= static_cast<int>(rows.size())) {
        cfg.BaseURL = field(baseURLField).text();
    } else {
        cfg.BaseURL = rows[static_cast<std::size_t>(i)].BaseURL;
    }
}

LoginFormValues SettingsWindow::LoginForm() const {
    if (!window_) return {};
    return {field(emailField).text(), field(passwordField).text()};
}

void SettingsWindow::SetHint(std::string_view text) {
    if (window_) label(hintLabel).setText(text);
}

// The members are set even without a window, so a later Show() can display the balance. The typed
// password is wiped once it is no longer needed.
void SettingsWindow::SetLoggedIn(std::string_view email, std::int64_t balance) {
    loggedIn_ = true;
    shownBalance_ = balance;
    if (window_) {
        field(emailField).setText(email);
        label(balanceLabel).setText(formatBalance(balance));
        field(passwordField).setText("");
    }
    updateVisibility();
}

// The email stays in its field for the next login; only the password and the balance are dropped.
void SettingsWindow::SetLoggedOut() {
    loggedIn_ = false;
    shownBalance_ = 0;
    if (window_) field(passwordField).setText("");
    updateVisibility();
}

std::string SettingsWindow::PortalURL() const { return portalURLFor(portalBase_); }

// Toggles the small image and the enlarged window together. The code is drawn from PortalURL()
// each time it is turned on, so it follows a changed portal address.
void SettingsWindow::OnQR() {
    const bool wasShown = qrShown_;
    qrShown_ = !qrShown_;
    if (wasShown) {
        if (window_) image(qrImage).setHidden(true);
        if (qrWindow_ && qrWindow_->visible()) qrWindow_->orderOut();
    } else {
        if (window_) {
            image(qrImage).setQrText(PortalURL());
            image(qrImage).setHidden(false);
        }
        showQRZoom();
    }
    // Has the last word on the small image, which shows only in the account pane, and switches the
    // button's title.
    updateVisibility();
}

// The window is made on first use and then reused, with just its code replaced.
void SettingsWindow::showQRZoom() {
    if (qrWindow_) {
        qrZoomImage_->setQrText(PortalURL());
    } else {
        qrWindow_ = widgets_.newWindow(kQRWindowTitle, kQRWindowWidth, kQRWindowHeight);
        qrZoomImage_ = widgets_.newImageView(PortalURL(), kQRZoomFrame);
        qrWindow_->addSubview(*qrZoomImage_);
    }
    qrWindow_->centerOnMouseScreen();
    qrWindow_->show();
}

}  // namespace mivra::settings
