#pragma once
// The running program: what start-up builds for the normal mode, the main
// loop's tick, the presentation of results, the bubble's actions and the
// settings events. Everything here runs on the UI thread except the two
// request workers and the short background tasks, which only meet the UI
// thread through the bounded queues and the Completer slot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/account.hpp"
#include "app/model.hpp"
#include "app/presenter.hpp"
#include "app/tasks.hpp"
#include "app/triggers.hpp"
#include "appkit/shell.hpp"
#include "ax/write.hpp"
#include "base/clock.hpp"
#include "base/signal.hpp"
#include "bubble/controller.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace mivra::app {

struct AppOptions {
    // Spacing of model requests per client; tests shorten it.
    std::chrono::nanoseconds gateInterval = std::chrono::seconds(1);
    // How long an unchanged field is re-read after a write before the write
    // counts as not done.
    base::Duration writeSettle = ax::kWriteSettle;
    // How long, at most, keys already typed when Apply holds the keyboard
    // are waited for to reach the field.
    base::Duration typingSettle = std::chrono::milliseconds(400);
    // Sleep until something is reported or due, where the accessibility
    // service reports changes (elsewhere, as on macOS, the loop polls
    // anyway); false keeps the fixed-interval polling (MIVRA_READ=poll).
    bool readOnChanges = true;
};

// How long an Apply holds the user's keys at most while its paste lands;
// past it, a paste the field does not show counts as not taken.
inline constexpr base::Duration kApplyHoldLimit = std::chrono::milliseconds(2000);
// Without held keys, the same for a paste the application fetched.
inline constexpr base::Duration kPasteLandWaitFetched = std::chrono::milliseconds(6000);
// How long a refused Apply's reason stays in the bubble.
inline constexpr base::Duration kRefusalShown = std::chrono::milliseconds(4000);
// Where changes are reported: how long the loop sleeps at most, and how
// often the focused text is looked at while nothing is reported
// (applications whose reports are missing).
inline constexpr base::Duration kSafetyPoll = std::chrono::seconds(3);
// Where every key and button press is seen, text nobody reported can only
// change after one: the safety read waits for a press, and the loop sleeps
// up to this long while nothing is due (whatever needs it sooner wakes it:
// a press, a report, an X event, a result).
inline constexpr base::Duration kIdleSleep = std::chrono::minutes(10);
// A caret move or a focus change is looked at this long after it arrived, so
// that a burst of them costs one read.
inline constexpr base::Duration kChangeSettle = std::chrono::milliseconds(50);

class App {
  public:
    App(platform::Platform platform, appkit::ShellServices& shell, config::ConfigStore& store,
        const base::Clock& clock, AppOptions opts = {});
    // Cancels running exchanges, stops the workers and joins every thread.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start-up of the normal mode, from building the bubble to the banner.
    void start();

    // The main loop until Exit; then hides the bubble and returns.
    void run();

    // One turn of the loop: waits (real time) until the tick is due or a
    // result arrives, then handles one ready source. false after Exit.
    bool runOnce();

    // One tick at the clock's now; false when Exit was chosen.
    bool tick();
    // Handles one waiting result of any of the three queues, without
    // waiting; false when none was waiting.
    bool handleOneResult();

    // The back-end rule applied to the current configuration.
    std::shared_ptr<llm::Completer> buildCompleter();
    void storeCompleter(std::shared_ptr<llm::Completer> c) { slot_.store(std::move(c)); }
    void rebuildCompleter() { storeCompleter(buildCompleter()); }

    void showCorrection(correction c);
    void showAction(llmAction a);

    void handleBubbleEvents(std::uint32_t mask);
    void switchTab(int tab);
    void applyRow(int row);
    void ignoreOwnWrite(const std::string& written, std::vector<std::string> selections = {});
    // Whether an Apply is still under way: its paste not yet in the field,
    // or the user's clipboard not yet given back.
    bool applyPending() const { return applying_.has_value() || shell_.HoldsUsersClipboard(); }

    void handleUIEvents(std::uint32_t mask);

    // Pausing stops every trigger until resumed; it is not saved.
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    // Adds the application the status menu names (the last one seen with the
    // focus) to the excluded ones and saves.
    void excludeMenuTarget();
    const std::string& excludeTarget() const { return excludeTarget_; }

    // Inspection for tests and diagnostics.
    const bubbleState& state() const { return st_; }
    const CompleterSlot& slot() const { return slot_; }
    bubble::Controller& bubble() { return bubble_; }
    settings::SettingsWindow& settingsWindow() { return window_; }
    RequestQueue& requests() { return requests_; }
    ActionQueue& actionRequests() { return actionRequests_; }
    LoginQueue& loginResults() { return loginResults_; }
    bool trusted() const { return trusted_; }
    std::chrono::milliseconds tickPeriod() const { return tickPeriod_; }
    // Whether the loop sleeps until a reported change or a deadline.
    bool readsOnChanges() const { return onChanges_; }
    // The earliest moment the loop has something to do (reading on changes).
    base::Instant nextDeadline(base::Instant now) const;

  private:
    void showBubble(std::string_view upper, std::string_view lower, bool green,
                    const std::vector<bubble::Span>& spans, int tabs, int active,
                    std::string_view label0, std::string_view label1);
    void showPlain(std::string_view text, int active);
    void openSettings();
    std::int64_t bubbleShowMS() const;
    void startAutoSignIn();
    // An Apply under way: the element its text came from, the change and
    // the user's caret before it, and whether the user's keys are held.
    struct ApplyJob {
        std::unique_ptr<platform::Element> element;
        std::string original;
        ax::Change change;
        std::int64_t lengthBefore = 0;
        std::optional<std::int64_t> caret;
        bool held = false;
        bool fetched = false;
        base::Instant pastedAt{};
        base::Instant readAt{};  // the last read of the field
    };
    void startApply(const std::string& text);
    void settleTyping(const platform::Element& element);
    bool writeInPlace(ApplyJob& job);
    // Puts the caret back, lets the held keys go and says how it went.
    void finishApply(ApplyJob& job, bool written);
    // Follows a paste until the field shows it; a paste the application did
    // not take is written in place instead.
    void checkApply(base::Instant now);
    void refuseApply(std::string_view logLine, std::string_view shown);
    // The focus read when reading on changes: the deadline of the next one.
    base::Instant nextFocusRead() const;
    void readOnChanges(const config::Config& cfg, base::Instant now);
    // The trigger rules as the settings of this tick have them.
    PollSettings pollSettings(const config::Config& cfg) const;
    // How much text before the end a read takes at first.
    std::int64_t tailWindow() const;
    // How often the focus is polled where nothing reports: faster for a
    // while after input.
    base::Duration pollInterval(base::Instant now) const;
    // Adds what the accessibility service reported to changes_.
    void takeChanges(base::Instant now);
    // Notes a wake that needs no tick; false when it does need one.
    bool noteWake(base::Instant now);

    platform::Platform platform_;
    appkit::ShellServices& shell_;
    config::ConfigStore& store_;
    const base::Clock& clock_;
    AppOptions opts_;

    bubble::Controller bubble_;
    settings::SettingsWindow window_;

    base::Context root_;
    TaskGroup tasks_;
    Account account_;

    CompleterSlot slot_;
    std::shared_ptr<base::Signal> wake_;
    RequestQueue requests_{16};
    ResultQueue results_{16};
    ActionQueue actionRequests_{8};
    ActionQueue actionResults_{8};
    LoginQueue loginResults_{1};
    std::thread worker_;
    std::thread actionWorker_;

    langdet::Limits typedLimits_, selectionLimits_, webLimits_, clipboardLimits_;
    base::Duration debounce_{};
    base::Duration pollIdle_{};

    bubbleState st_;
    pollState poll_;
    ax::SourceElements sources_;
    SeenSet seen_;
    std::int64_t lastChangeCount_ = 0;

    // Pause and excluded applications.
    void noteFocusedApp(const std::string& app, const config::Config& cfg);
    void noteDrawnText(const std::string& app);
    bool clipboardExcluded(const config::Config& cfg);
    bool paused_ = false;
    bool primeAfterPause_ = false;  // the first poll after a pause only looks
    ax::AppNames appNames_;
    std::string excludeTarget_;
    // Applications told about once: their document gives no text to read.
    std::set<std::string> drawnHinted_;
    std::optional<ApplyJob> applying_;
    bool applyWatch_ = false;  // change reports asked for by Apply (polling reader)

    bool trusted_ = false;
    base::Instant lastPrompt_{};
    bool monitoring_ = false;
    base::Instant lastMonitorTry_{};
    base::Instant lastActivity_{};
    base::Instant lastClipboardCheck_{};
    base::Instant lastFocusPoll_{};
    std::chrono::milliseconds tickPeriod_{100};
    std::optional<base::Instant> nextTick_;
    unsigned turn_ = 0;
    bool started_ = false;

    bool onChanges_ = false;
    platform::Changes changes_;     // reported, not yet read
    base::Instant changeSeenAt_{};  // when changes_ became non-empty
    base::Duration selectDebounce_{};
    bool focusRead_ = false;       // a read since the last focus change
    bool reportsMissing_ = false;  // this focus polls: its reports are missing
    SeenSet reportsMissingLogged_;
};

// The settings-only mode: the settings window alone until it closes.
// `sleep` waits between iterations (50 ms in the program, nothing in tests).
void runConfigMode(
    platform::Platform platform, appkit::ShellServices& shell, config::ConfigStore& store,
    const std::function<void()>& sleep = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });

}  // namespace mivra::app
