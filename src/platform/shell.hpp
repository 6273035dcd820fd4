#pragma once
// Process-wide desktop services: the application object, the event pump,
// the status item, the global hot key, the input-activity monitor, the
// clipboard, the synthetic paste keystroke, links and the modal dialog.
// The rules the program defines on top (own-copy filter, idempotence, the
// menu's items) are portable (appkit/); this is the thin native edge.
//
// Threads: UI thread only, every call. Control actions, the hot key and the
// input monitor run their handlers on the UI thread while pump() or
// dispatchOneEvent() runs, and report through the backend's ActionSink or
// the input-activity flag.
// Nothing here reports an error value; results say whether it worked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra::platform {

struct MenuItem {
    std::string title;  // empty with separator
    int tag = 0;        // reported through the ActionSink when chosen
    bool separator = false;
    bool visible = true;  // a hidden item can be shown later (updateStatusMenuItem)
};

// An RGBA image, 8 bits per channel, rows top to bottom, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct StatusItemSpec {
    RgbaImage icon;  // drawn at half its pixel size; black with alpha,
                     // tinted by the desktop where it can
    std::string tooltip;
    std::vector<MenuItem> menu;  // in display order
};

// What the clipboard holds as text.
struct ClipboardText {
    // The text in the clipboard's own bytes (may be ill-formed UTF-8);
    // nullopt when the clipboard holds no text.
    std::optional<std::string> text;
    // A password manager marked the content as concealed or transient (macOS
    // "org.nspasteboard.ConcealedType"/"org.nspasteboard.TransientType", X11
    // target "x-kde-passwordManagerHint" = "secret").
    bool concealed = false;
};

// One form of the clipboard's content as its owner offers it.
struct ClipboardTarget {
    std::string name;  // the form's name: "UTF8_STRING", "text/html", "image/png", ...
    int format = 8;    // bits per unit of `data`, as the window system reports it
    std::string data;  // the bytes as delivered
    // The type the owner delivered them as, where the window system names one
    // apart from the form (X11 answers "TEXT" with COMPOUND_TEXT or
    // UTF8_STRING data); empty: the form's name.
    std::string type;
    // Which of the clipboard's items the form belongs to, where the window
    // system holds several (macOS pasteboard items); 0 on X11.
    int item = 0;
    bool operator==(const ClipboardTarget&) const = default;
};

// Whether this process is the user's one running agent.
enum class InstanceClaim {
    Unique,          // ours until the process ends
    AlreadyRunning,  // another agent of this user holds it
    Unavailable,     // no session bus to hold it on (or it does not answer)
};

// What came of asking the running agent to open its settings window.
enum class InstanceAnswer {
    Answered,     // an agent took the request
    NoAnswer,     // no agent holds the name, or the one that does is stuck
    Unavailable,  // no session bus (or it does not answer)
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Connects to the window system and makes the process an accessory (no
    // dock/taskbar entry, no menu of its own). The caller calls it once;
    // false when the window system cannot be reached.
    virtual bool initApplication() = 0;

    // Runs the main loop's sources for at most `seconds`, returning after
    // the first source was handled.
    virtual void pump(double seconds) = 0;
    // Dispatches at most one pending event without waiting; true when one
    // was dispatched.
    virtual bool dispatchOneEvent() = 0;
    // Makes a pump that is waiting return now. The one call that any thread
    // may make.
    virtual void wake() {}

    // Registers the global hot key (Cmd+Shift+, on macOS, Ctrl+Shift+, on
    // Linux); presses are reported by ActionSink::hotkeyPressed. The caller
    // calls it again only after a failure. false when it cannot be grabbed.
    virtual bool registerHotkey() = 0;
    // The hot key as users read it: "Cmd+Shift+," or "Ctrl+Shift+,".
    virtual std::string hotkeyName() const = 0;
    // Whether the key reaches the agent whichever window has the focus; on
    // some Wayland desktops it works only in X11 windows.
    virtual bool hotkeyEverywhere() const { return true; }

    // Starts listening, without ever altering or swallowing input, for key
    // presses and mouse-button presses anywhere (never which key; moves,
    // releases, scrolls and modifier changes do not count). The caller calls
    // it again only after a failure. false when it cannot listen.
    virtual bool startInputMonitor() = 0;
    // Whether a key or button was pressed since the last call; resets.
    virtual bool consumeInputActivity() = 0;
    // Whether the started monitor sees every press the user makes (an X11
    // session; a Wayland one shows X clients only XWayland's): then text
    // the user changed was preceded by a press.
    virtual bool seesEveryPress() const { return false; }

    // Creates the status (tray) item with its menu. The caller calls it
    // again only after a failure; false leaves nothing behind.
    virtual bool createStatusItem(const StatusItemSpec& spec) = 0;
    // Changes the title and visibility of the status-menu item that carries
    // `tag`, also while the menu is open. false when there is no status item
    // or no such item.
    virtual bool updateStatusMenuItem(int tag, std::string_view title, bool visible) = 0;
    // Replaces the status icon (same form as StatusItemSpec::icon). false
    // when there is no status item or the image is unusable.
    virtual bool setStatusIcon(const RgbaImage& icon) = 0;

    // Gives the keyboard back to the application the user came from.
    virtual void deactivate() = 0;

    // Counter that moves on every change of the clipboard by anyone; -1 when
    // there is no clipboard.
    virtual std::int64_t clipboardChangeCount() = 0;
    virtual ClipboardText readClipboard() = 0;
    // Replaces the clipboard's content by `text` (valid UTF-8). false when
    // there is no clipboard.
    virtual bool writeClipboard(std::string_view text) = 0;
    // The same for text put there only to be pasted, and taken back soon:
    // where the desktop has a convention for it, clipboard managers are told
    // to leave it out of their history.
    virtual bool writeClipboardForPaste(std::string_view text) { return writeClipboard(text); }
    // Empties the clipboard. false when there is no clipboard.
    virtual bool clearClipboard() = 0;
    // Everything the clipboard holds, in every form its owner offers (an
    // empty list when it holds nothing); nullopt when there is no clipboard
    // or its owner does not answer. Waits a bounded time for the owner.
    virtual std::optional<std::vector<ClipboardTarget>> saveClipboard() = 0;
    // Takes the clipboard and offers exactly `targets`, as saveClipboard
    // returned them. false when there is no clipboard.
    virtual bool restoreClipboard(const std::vector<ClipboardTarget>& targets) = 0;
    // How many times other applications fetched the content of this
    // program's last clipboard write; -1 once anyone else wrote the
    // clipboard after it, or before this program's first write.
    virtual std::int64_t clipboardFetches() = 0;

    // Posts the paste keystroke (Cmd+V / Ctrl+V, press then release) to
    // whatever has the keyboard focus. Delivery is not confirmed.
    virtual void postPasteKeystroke() = 0;

    // Keeps the user's keys from every application while the program edits
    // another application's text, so that nothing typed meanwhile lands in
    // the sentence being rewritten or over the selection placed for a paste.
    // From holdKeys() on, presses and releases reach nobody and are kept;
    // releaseKeys() lets the keyboard go and types the kept keys, in their
    // order, to whatever has the focus then (shortly after, when a key
    // pressed during the hold is still down: its press is typed once it is
    // let go). false when this desktop cannot hold keys; nothing is held
    // then. While keys are held the focused application keeps its focus (its
    // focused element is still found, a selection set through accessibility
    // stays) and postPasteKeystroke() still reaches it. The hold ends by
    // itself after a few seconds should releaseKeys() never come; calling
    // either twice is harmless.
    virtual bool holdKeys() { return false; }
    virtual void releaseKeys() {}

    // Opens `url` with the user's default handler; false when it is not a
    // valid URL or no handler takes it. Never called with an empty text.
    virtual bool openURL(std::string_view url) = 0;

    // A modal two-button dialog brought to the front; blocks until answered.
    // Return chooses the second button, so the first has to be clicked.
    // true only when the first button was chosen.
    virtual bool confirmDialog(std::string_view title, std::string_view text,
                               std::string_view firstButton, std::string_view secondButton) = 0;

    // --- one agent per user session ---
    // Both may be called before initApplication (they need no window
    // system) and wait a bounded time for the session bus. The defaults
    // stand for a desktop without such a bus.

    // Claims the agent's name on the user's session bus, so that a second
    // start finds this one; call it once. Once claimed, another process's
    // request to open the settings window is reported through the
    // ActionSink as controlActivated(openSettingsTag), like a menu item.
    virtual InstanceClaim claimInstance(int openSettingsTag) {
        (void)openSettingsTag;
        return InstanceClaim::Unavailable;
    }
    // Asks the agent that holds the name to open its settings window.
    virtual InstanceAnswer askRunningInstanceToOpenSettings() { return InstanceAnswer::Unavailable; }
};

}  // namespace mivra::platform
