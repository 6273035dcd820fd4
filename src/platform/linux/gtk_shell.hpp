#pragma once
// The shell over GTK 3 and X11. GTK start-up and the pumping of the default
// GLib main context live here and only here: AT-SPI events, X11 hooks, GTK
// events and clipboard transfers all arrive through that one context.
#include <memory>

#include "platform/action_sink.hpp"
#include "platform/shell.hpp"

typedef struct _GtkWidget GtkWidget;

namespace mivra::platform::linux_desktop {

class X11Connection;
class SessionLayer;
struct ClipboardOffer;

class GtkShell final : public Shell {
  public:
    // `x11` may be null (no display); the X11 services then report failure.
    // `session` serves the hot key, input activity and the paste keystroke;
    // null: X11's own.
    GtkShell(ActionSink& sink, X11Connection* x11, SessionLayer* session = nullptr);
    ~GtkShell() override;

    bool initApplication() override;
    void pump(double seconds) override;
    bool dispatchOneEvent() override;
    void wake() override;
    bool registerHotkey() override;
    std::string hotkeyName() const override { return "Ctrl+Shift+,"; }
    bool hotkeyEverywhere() const override;
    bool startInputMonitor() override;
    bool consumeInputActivity() override;
    bool seesEveryPress() const override;
    bool createStatusItem(const StatusItemSpec& spec) override;
    bool updateStatusMenuItem(int tag, std::string_view title, bool visible) override;
    bool setStatusIcon(const RgbaImage& icon) override;
    void deactivate() override;
    std::int64_t clipboardChangeCount() override;
    ClipboardText readClipboard() override;
    bool writeClipboard(std::string_view text) override;
    bool clearClipboard() override;
    std::optional<std::vector<ClipboardTarget>> saveClipboard() override;
    bool restoreClipboard(const std::vector<ClipboardTarget>& targets) override;
    std::int64_t clipboardFetches() override;
    void postPasteKeystroke() override;
    bool holdKeys() override;
    void releaseKeys() override;
    bool openURL(std::string_view url) override;
    bool confirmDialog(std::string_view title, std::string_view text, std::string_view firstButton,
                       std::string_view secondButton) override;
    InstanceClaim claimInstance(int openSettingsTag) override;
    InstanceAnswer askRunningInstanceToOpenSettings() override;

    // Whether GTK is up (initApplication succeeded).
    bool initialized() const { return gtkReady_; }
    // The status menu, so tests can choose its items; null before
    // createStatusItem succeeded.
    GtkWidget* statusMenuForTesting() const { return statusMenu_; }

  private:
    struct StatusItem;
    struct Instance;
    bool offer(std::unique_ptr<ClipboardOffer> next);

    ActionSink& sink_;
    X11Connection* x11_;
    std::unique_ptr<SessionLayer> ownSession_;  // when none was given
    SessionLayer* session_;
    bool inputMonitored_ = false;
    bool gtkReady_ = false;
    int dispatchedSincePump_ = 0;
    GtkWidget* statusMenu_ = nullptr;
    std::unique_ptr<StatusItem> status_;
    // Our content on the clipboard; null when someone else owns it.
    ClipboardOffer* offer_ = nullptr;
    // The agent's name on the session bus, once claimed.
    std::shared_ptr<Instance> instance_;
};

}  // namespace mivra::platform::linux_desktop
