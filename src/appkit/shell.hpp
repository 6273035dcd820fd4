#pragma once
// The desktop-shell operations the program calls: application start, the
// pump step, hot key, input activity, status menu, the clipboard with its
// own-copy filter, paste, links, dialogs and the UI event mask. The rules
// live here once; the backend behind platform::Shell only does the native
// part. UI thread only, like everything it calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/ui_events.hpp"
#include "base/clock.hpp"
#include "platform/platform.hpp"
#include "platform/qr.hpp"

namespace mivra::appkit {

// What the pump step gives the native run loop per tick, in seconds.
inline constexpr double kPumpSeconds = 0.02;

// Status menu entries, in order: pause and exclude, a separator, Settings,
// User Guide, a separator, Exit. The first two change their titles: each
// says what choosing it will do.
inline constexpr std::string_view kMenuPause = "暂停检测";
inline constexpr std::string_view kMenuResume = "恢复检测";
inline constexpr std::string_view kMenuSettings = "Settings";
inline constexpr std::string_view kMenuUserGuide = "User Guide";
inline constexpr std::string_view kMenuExit = "Exit";
inline constexpr std::string_view kStatusTooltip = "mivra-grammar";

// The title of the exclude item for application `app`: 在「gedit」中停用.
std::string ExcludeMenuTitle(std::string_view app);

class ShellServices {
  public:
    // `shell` comes from the backend that reports to `events`; both must
    // outlive this object.
    ShellServices(platform::Shell& shell, UiEventMask& events) : shell_(shell), events_(events) {}

    // --- application and input hooks; each Init*/Register* succeeds once
    // and afterwards returns true without asking the backend again; after a
    // failure the next call tries again. ---

    // Connects to the window system; false when it cannot.
    bool InitApplication();
    // Dispatches at most one pending event without waiting; false when none
    // was pending or the application is not initialised.
    bool PumpEvents();
    // Runs the native run loop for at most `seconds`.
    void Pump(double seconds);
    // Whether InitApplication succeeded (so that Pump can wait).
    bool Ready() const { return appReady_; }
    // Ends a Pump that is waiting; any thread.
    void Wake() { shell_.wake(); }
    // Once per tick: the run loop for kPumpSeconds, then every queued event.
    void PumpStep();
    bool RegisterHotkey();
    // The hot key as shown to users ("Ctrl+Shift+," on Linux).
    std::string HotkeyName() const { return shell_.hotkeyName(); }
    bool HotkeyEverywhere() const { return shell_.hotkeyEverywhere(); }
    bool InitInputMonitor();
    // Whether a key or mouse button was pressed anywhere since the last call.
    bool ConsumeInputActivity() { return shell_.consumeInputActivity(); }
    // The monitor runs and sees every press (see platform::Shell).
    bool SeesEveryPress() const { return monitorReady_ && shell_.seesEveryPress(); }
    // The status item: icon, tooltip and the menu above, as the state set
    // below says.
    bool InitStatusBar();
    // The status item follows the paused state: the pause item's title and
    // the icon. Before the item exists the state is kept and the item is
    // created with it.
    void SetPaused(bool paused);
    // The application the exclude item names; "" hides the item.
    void SetExcludeTarget(std::string_view app);
    // Hands the keyboard back to the application the user came from.
    void Deactivate() { shell_.deactivate(); }

    // The UI events raised since the last call; clears them.
    std::uint32_t PollEvents() { return events_.Poll(); }
    // Whether PollEvents has something to give.
    bool EventsPending() const { return events_.Pending(); }

    // --- clipboard, paste, links, dialogs ---

    // Puts `text` (up to a NUL byte) on the clipboard and remembers it as
    // the last-copied text. Text that is not UTF-8 leaves the clipboard
    // empty and the last-copied text as it was; without a clipboard nothing
    // changes.
    void CopyToPasteboard(std::string_view text);
    // The clipboard's text, or "" when there is none, it is not UTF-8, a
    // password manager marked it concealed or transient, or it equals the
    // text this program copied last (so the program ignores its own copies).
    std::string ClipboardString();
    // Moves on every clipboard change by anyone; -1 without a clipboard.
    std::int64_t ClipboardChangeCount() { return shell_.clipboardChangeCount(); }
    // Copies `text`, then posts the paste keystroke to the focused
    // application (also when the copy did nothing). What the clipboard held
    // before, in all its forms, is kept for GiveClipboardBack.
    void PasteText(std::string_view text);
    // Once per tick: after a paste, puts back what the clipboard held before
    // once the application has fetched the pasted text (and had a moment
    // for its other forms) or kPasteTakeWait passed without a fetch. Nothing
    // is put back when someone copied something else meanwhile. The
    // restored text counts as this program's own copy.
    void GiveClipboardBack(base::Instant now);
    // Whether a paste still waits for GiveClipboardBack.
    bool HoldsUsersClipboard() const { return saved_.has_value(); }
    // Whether the application fetched the last paste's text.
    bool PasteFetched() const { return fetchSeenAt_.has_value(); }
    // Holds the user's keys while the program changes their text; false
    // where the desktop cannot (they then go on arriving). ReleaseKeys types
    // what was held to the focused application.
    bool HoldKeys() { return shell_.holdKeys(); }
    void ReleaseKeys() { shell_.releaseKeys(); }
    // Opens `url` with the default handler; an empty or invalid URL does nothing.
    void OpenURL(std::string_view url);
    // A modal dialog with two buttons; true only when the first was clicked
    // (Return chooses the second).
    bool ConfirmDialog(std::string_view title, std::string_view text, std::string_view first,
                       std::string_view second);

    const std::string& LastCopied() const { return lastCopied_; }

  private:
    // `forPaste`: the text is there only for our own paste keystroke.
    void writeText(std::string_view text, bool forPaste);

    platform::Shell& shell_;
    UiEventMask& events_;
    bool appReady_ = false;
    bool hotkeyReady_ = false;
    bool monitorReady_ = false;
    bool statusReady_ = false;
    bool paused_ = false;
    std::string excludeTarget_;
    std::string lastCopied_;
    // The user's clipboard during a paste, and when its latest fetch was seen.
    std::optional<std::vector<platform::ClipboardTarget>> saved_;
    std::optional<base::Instant> pasteSeenAt_;
    std::optional<base::Instant> fetchSeenAt_;
    std::int64_t fetchesSeen_ = 0;
};

// How long a paste may go without the application fetching it before the
// user's clipboard is put back anyway. A browser busy with its page takes
// a paste seconds late on a loaded machine.
inline constexpr base::Duration kPasteTakeWait = std::chrono::milliseconds(5000);
// After the latest fetch, how long the application gets to fetch the other
// forms of the paste (a target list, then the text, or HTML and text).
// Browsers ask from their page process, so the reads come far apart, and
// Chromium reads the clipboard once on its own whenever its owner changes,
// a second before its rich editors read the paste.
inline constexpr base::Duration kPasteFetchGrace = std::chrono::milliseconds(2000);

// The QR code of `text`; none for an empty text or one no code can hold.
std::optional<platform::QrCode> QrImage(std::string_view text);

// The status icon: 36 x 36 RGBA, black, a filled disc with a tick knocked
// out of it, shown at 18 x 18 points. Paused, the disc is dimmed to 40 %
// and two pause bars take the tick's place.
platform::RgbaImage StatusIcon(bool paused = false);

}  // namespace mivra::appkit
