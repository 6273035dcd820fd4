#pragma once
// The settings window's widgets as data: what each one is, where it sits, what
// it says and which event it raises, in the order they are added to the
// window; and which of them show for a given state of the form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "appkit/ui_events.hpp"
#include "platform/geometry.hpp"

namespace mivra::settings {

// Every widget of the settings window, in the order it is added to the window.
enum class W : std::uint8_t {
    basicTabButton,
    llmTabButton,
    apiKeyLabel,
    providerLabel,
    baseURLLabel,
    modelLabel,
    proxyLabel,
    apiKeyField,
    providerPopup,
    baseURLField,
    modelPopup,
    proxyField,
    emailLabel,
    emailField,
    passwordLabel,
    passwordField,
    balanceLabel,
    loginButton,
    portalButton,
    qrButton,
    hintLabel,
    qrImage,
    bubbleSecondsLabel,
    bubbleSecondsField,
    waitSecondsLabel,
    waitSecondsField,
    clipboardCheck,
    typedCheckBox,
    selectionCheckBox,
    excludedLabel,
    excludedField,
    excludedClearButton,
    destinationLabel,
    saveButton,
    cancelButton,
    count_,
};

inline constexpr std::size_t kWidgetCount = static_cast<std::size_t>(W::count_);

inline constexpr std::size_t idx(W w) { return static_cast<std::size_t>(w); }

enum class Kind : std::uint8_t { Button, Label, TextField, Popup, ImageView, Checkbox };

using Frame = platform::Rect;

struct WidgetSpec {
    W id;
    Kind kind;
    Frame frame;
    const char* text;          // title, label text or initial field text
    int tag = 0;               // buttons and combo boxes; 0 raises nothing
    bool secure = false;       // text fields shown as dots
    bool isDefault = false;    // the button Return presses
    bool editable = false;     // combo boxes that take typed text
    bool leftAligned = false;  // labels; the others stay centred
    bool paneButton = false;   // inline bezel and the larger font
};

inline constexpr double kWindowWidth = 460;
inline constexpr double kWindowHeight = 260;
inline constexpr const char* kWindowTitle = "mivra-grammar 设置";
inline constexpr const char* kCustomProvider = "Custom（自定义）";

// The enlarged QR window of the account pane.
inline constexpr const char* kQRWindowTitle = "扫码打开门户";
inline constexpr double kQRWindowWidth = 260;
inline constexpr double kQRWindowHeight = 300;
inline constexpr Frame kQRZoomFrame{30, 70, 200, 200};

inline constexpr double kPaneButtonFontSize = 13;

// One entry per widget, indexed by W (which is also the order of adding).
std::span<const WidgetSpec, kWidgetCount> layout();

inline const WidgetSpec& spec(W w) { return layout()[idx(w)]; }

// The order of creation, which differs from the order of adding only in the
// small QR image (created after the basic pane, added before it).
std::span<const W, kWidgetCount> creationOrder();

// What the form shows for one state: which pane, whether the provider combo
// box is on the built-in row, whether an account is signed in, whether the
// QR code is toggled on.
struct VisibilityInput {
    bool llmPane;
    bool builtinRow;
    bool loggedIn;
    bool qrShown;
};

struct Visibility {
    std::array<bool, kWidgetCount> visible{};
    bool basicTabSelected = false;
    bool llmTabSelected = false;
    // The account buttons' titles and tags follow the state only while the
    // account pane shows.
    bool accountPane = false;

    bool shows(W w) const { return visible[idx(w)]; }
};

Visibility visibilityFor(const VisibilityInput& in);

}  // namespace mivra::settings
