#pragma once
// The settings window: two panes over the one configuration record, switched
// by two buttons at the top. The LLM pane edits the provider, key, base URL,
// model and proxy, or, on the built-in service's row, shows the account pane
// (sign-in, balance, portal link and QR code). The basic pane edits the
// bubble's time, the selection wait and the three trigger switches.
//
// The window only renders and reads the form. Its controls report through
// the UI event mask; the caller reads the mask each tick and calls the
// matching operation here (OnTabChanged, OnProviderChanged, OnQR, Apply,
// Close). Apply changes the record only; saving it is the caller's.
//
// UI thread only. The window and its widgets are built by the first Show and
// kept until the object goes; it must not outlive the Widgets it was given.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/shell.hpp"
#include "config/config.hpp"
#include "platform/widgets.hpp"
#include "settings/layout.hpp"

namespace mivra::settings {

struct LoginFormValues {
    std::string email;
    std::string password;
};

class SettingsWindow {
  public:
    // The shell starts the application before the first widget is made and
    // gives the keyboard back on close. Both must outlive the window.
    SettingsWindow(platform::Widgets& widgets, appkit::ShellServices& shell);
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Builds the window on first use, fills every field from `cfg` (unsaved
    // edits are dropped), selects the provider row that `cfg` uses, centres
    // the window under the pointer and brings it to the front.
    void Show(const config::Config& cfg);
    // How the status menu, the hot key and the bubble open the window: an
    // open window is only brought to the front (keeping the user's edits),
    // a hidden one is announced on the standard output and shown refilled.
    void Open(const config::Config& cfg);
    // Brings the shown window to the front without refilling it.
    void Activate();
    bool IsShown() const;
    // Hides the window (and the enlarged QR window) and gives the keyboard
    // back to the application the user came from.
    void Close();
    // Gives the keyboard back once the user closed the window with its
    // title-bar button. Call every tick.
    void RecheckFocus();
    // Follows the provider combo box even when its action was not reported.
    // Call every tick; cheap when nothing changed.
    void PollProviderSelection();
    void OnProviderChanged();
    // 0 shows the basic pane, 1 the LLM pane. The window reopens on the pane
    // last shown.
    void OnTabChanged(int mode);
    // Copies the form into `cfg`: switches, the two times (a text that is no
    // positive number leaves its time unchanged) and the provider fields. On
    // the built-in row the key, proxy and model are kept.
    // The excluded applications are taken from the form only when their
    // field was changed since it was filled, so a list changed meanwhile
    // (from the status menu) is not undone by a Save that did not touch it.
    void Apply(config::Config& cfg);
    // Whether the form can be saved. A hand-entered base URL that is not an
    // http:// or https:// address cannot: the field is marked and focused,
    // the reason shown under it, and false returned.
    bool CheckForm();
    // The clear button: empties the excluded-applications field.
    void OnClearExcluded();
    // The list changed outside the window: an open form that still shows
    // the old list shows the new one.
    void NoteExcludedApps(const std::vector<std::string>& names);

    // Account pane: what the user typed, as typed.
    LoginFormValues LoginForm() const;
    void SetHint(std::string_view text);
    // Shows the signed-in state: e-mail, balance (hundredths of a yuan) in
    // place of the password row, the button now signing out.
    void SetLoggedIn(std::string_view email, std::int64_t balance);
    void SetLoggedOut();
    // The web portal of the built-in service the window last showed.
    std::string PortalURL() const;
    // Toggles the QR code of the portal: small in the pane and enlarged in a
    // window of its own.
    void OnQR();

    // Whether the provider combo box is on the built-in service's row.
    bool IsBuiltinMode() const;
    int paneMode() const { return paneMode_; }
    bool loggedIn() const { return loggedIn_; }
    bool qrShown() const { return qrShown_; }
    // Re-renders which widgets show; also run after every state change.
    void updateVisibility();

  private:
    void build();
    void fill(const config::Config& cfg);
    void selectProvider(const config::Config& cfg);
    void syncProvider();
    void rebuildModelPopup(const std::vector<std::string>& models, std::string_view current);
    void showQRZoom();
    // The LLM pane's last line: the host its requests go to.
    void refreshDestination();
    int customIdx() const;

    platform::View& view(W w) const { return *views_[idx(w)]; }
    template <class T>
    T& as(W w) const {
        return static_cast<T&>(view(w));
    }
    platform::Button& button(W w) const { return as<platform::Button>(w); }
    platform::Label& label(W w) const { return as<platform::Label>(w); }
    platform::TextField& field(W w) const { return as<platform::TextField>(w); }
    platform::Popup& popup(W w) const { return as<platform::Popup>(w); }
    platform::Checkbox& checkbox(W w) const { return as<platform::Checkbox>(w); }
    platform::ImageView& image(W w) const { return as<platform::ImageView>(w); }

    platform::Widgets& widgets_;
    appkit::ShellServices& shell_;

    std::unique_ptr<platform::Window> window_;
    std::array<std::unique_ptr<platform::View>, kWidgetCount> views_;

    int paneMode_ = 1;
    int lastProviderIdx_ = -2;
    bool activated_ = false;

    bool loggedIn_ = false;
    std::int64_t shownBalance_ = 0;
    bool qrShown_ = false;
    std::string portalBase_;
    std::string excludedShown_;  // the excluded-applications field as filled
    std::string destinationFor_;  // base URL and proxy the last line was made for
    std::unique_ptr<platform::Window> qrWindow_;
    std::unique_ptr<platform::ImageView> qrZoomImage_;
};

}  // namespace mivra::settings
