/*
 * Plays the event loop, clipboard, dialogs and single-instance bus of a desktop from scripted
 * state. User actions go into one queue and reach the sink or the activity flag only when a pump,
 * a dispatch or a flush takes them out. Clipboard changes happen at once and move the change
 * count, while a paste keystroke may wait some pump passes before it edits the focused node. The
 * scripted failure flags are read at the time of each call, so a test can change them midway.
 */
#include "platform/fake/desktop.hpp"

namespace mivra::platform::fake {

bool FakeShell::initApplication() {
    ++initCalls;
    if (failInit) return false;
    initialised = true;
    return true;
}

void FakeShell::pump(double seconds) {
    ++pumpCalls;
    pumpedSeconds += seconds;
    // The scripted user acts first, so an event posted here can still be handled in this same pass
    // if nothing is queued ahead of it.
    if (onPump) onPump();
    // With a delay of 2, the first pass leaves 1 and the second reaches 0 and pastes. Zero means
    // no paste is waiting.
    if (pasteLeft_ > 0 && --pasteLeft_ == 0) takePaste();
    // A run-loop pass handles at most one source.
    dispatchOneEvent();
}

bool FakeShell::dispatchOneEvent() {
    if (queue_.empty()) return false;
    // The event leaves the queue before it runs, because it may post further events or pump again
    // and must not meet itself at the front.
    auto event = std::move(queue_.front());
    queue_.pop_front();
    event();
    return true;
}

void FakeShell::flush() {
    // Events posted by the handlers run too, until the queue is empty. A delayed paste does not
    // advance here, since only pump counts it down.
    while (dispatchOneEvent()) {
    }
}

bool FakeShell::registerHotkey() {
    ++hotkeyCalls;
    if (failHotkey) return false;
    hotkeyRegistered = true;
    return true;
}

bool FakeShell::startInputMonitor() {
    ++monitorCalls;
    if (failMonitor) return false;
    monitoring = true;
    return true;
}

bool FakeShell::consumeInputActivity() {
    bool out = inputActivity;
    inputActivity = false;
    return out;
}

bool FakeShell::createStatusItem(const StatusItemSpec& spec) {
    ++statusCalls;
    if (failStatusItem) return false;
    statusItem = spec;
    return true;
}

bool FakeShell::updateStatusMenuItem(int tag, std::string_view title, bool visible) {
    if (!statusItem) return false;
    for (auto& item : statusItem->menu) {
        if (!item.separator && item.tag == tag) {
            item.title = std::string(title);
            item.visible = visible;
            ++menuUpdates;
            return true;
        }
    }
    return false;
}

bool FakeShell::setStatusIcon(const RgbaImage& icon) {
    if (!statusItem || icon.width <= 0 || icon.height <= 0) return false;
    statusItem->icon = icon;
    ++iconUpdates;
    return true;
}

std::int64_t FakeShell::clipboardChangeCount() { return noClipboard ? -1 : changeCount; }

ClipboardText FakeShell::readClipboard() {
    if (noClipboard) return {};
    ++clipboardReads;
    return {clipboard, clipboardConcealed};
}

bool FakeShell::writeClipboard(std::string_view text) {
    if (noClipboard) return false;
    clipboard = std::string(text);
    clipboardConcealed = false;
    clipboardTargets.clear();
    clipboardOurs = true;
    clipboardFetched = 0;
    ++changeCount;
    return true;
}

bool FakeShell::clearClipboard() {
    if (noClipboard) return false;
    clipboard.reset();
    clipboardConcealed = false;
    clipboardTargets.clear();
    clipboardOurs = true;
    clipboardFetched = 0;
    ++changeCount;
    return true;
}

std::optional<std::vector<ClipboardTarget>> FakeShell::saveClipboard() {
    // No clipboard gives nullopt, whereas an empty clipboard gives an empty list, which
    // restoreClipboard accepts and turns back into an empty clipboard.
    if (noClipboard) return std::nullopt;
    if (!clipboardTargets.empty()) return clipboardTargets;
    if (!clipboard) return std::vector<ClipboardTarget>{};
    return std::vector<ClipboardTarget>{{"UTF8_STRING", 8, *clipboard, ""}};
}

bool FakeShell::restoreClipboard(const std::vector<ClipboardTarget>& targets) {
    if (noClipboard) return false;
    clipboard.reset();
    // The plain text is rebuilt from the targets. Without a UTF8_STRING among them it stays unset,
    // though the other forms are kept.
    for (const auto& t : targets)
        if (t.name == "UTF8_STRING") clipboard = t.data;
    clipboardConcealed = false;
    clipboardTargets = targets;
    clipboardOurs = true;
    clipboardFetched = 0;
    ++changeCount;
    return true;
}

std::int64_t FakeShell::clipboardFetches() {
    // The count means something only for this program's own write, so -1 is the answer once
    // another application has copied.
    return clipboardOurs && !noClipboard ? clipboardFetched : -1;
}

void FakeShell::postPasteKeystroke() {
    std::string text = (!noClipboard && clipboard) ? *clipboard : std::string();
    // This records the text at the keystroke. A delayed paste reads the clipboard again on
    // delivery, so text replaced in between shows up in the field but not here.
    pastes.push_back(text);
    if (ignoresPaste) return;
    if (pasteDelay > 0) {
        // A second keystroke during the wait restarts the countdown, and both end in a single
        // paste.
        pasteLeft_ = pasteDelay;
        return;
    }
    takePaste();
}

void FakeShell::takePaste() {
    pasteLeft_ = 0;
    if (dropsPastes) return;
    std::string text = (!noClipboard && clipboard) ? *clipboard : std::string();
    // The focused application receives Ctrl/Cmd+V and pastes over its
    // selection, as an editor does.
    if (auto node = desktop_.accessibility().focused()) {
        if (!noClipboard && clipboard && !node->gone &&
            (node->role == Role::TextField || node->role == Role::TextArea)) {
            // A fetch counts only if the node took the text. A missing, vanished or non-text focus
            // leaves the count unchanged.
            if (node->typeOverSelection(text)) ++clipboardFetched;
        }
    }
}

bool FakeShell::holdKeys() {
    if (cannotHoldKeys) return false;
    keysHeld_ = true;
    return true;
}

void FakeShell::releaseKeys() {
    // A release without a hold types nothing, as on a real desktop.
    if (!std::exchange(keysHeld_, false)) return;
    // The flag is already down, so the callback sees the keys as free and a nested release does
    // nothing.
    if (onKeysReleased) onKeysReleased();
}

bool FakeShell::openURL(std::string_view url) {
    if (url.empty() || url.find(':') == std::string_view::npos) return false;
    openedURLs.emplace_back(url);
    return true;
}

bool FakeShell::confirmDialog(std::string_view title, std::string_view text,
                              std::string_view firstButton, std::string_view secondButton) {
    DialogRecord record{std::string(title), std::string(text), std::string(firstButton),
                        std::string(secondButton), false};
    if (!dialogAnswers.empty()) {
        record.answer = dialogAnswers.front();
        dialogAnswers.pop_front();
    }
    dialogs.push_back(record);
    return record.answer;
}

FakeShell::~FakeShell() {
    // Only the holder gives up the name. A shell whose claim was refused must leave the running
    // agent's entry alone.
    if (sessionBus && sessionBus->owner == this) sessionBus->owner = nullptr;
}

InstanceClaim FakeShell::claimInstance(int openSettingsTag) {
    ++instanceClaims;
    if (!sessionBus) return InstanceClaim::Unavailable;
    // Claiming again from the same shell succeeds and replaces the tag.
    if (sessionBus->owner && sessionBus->owner != this) return InstanceClaim::AlreadyRunning;
    sessionBus->owner = this;
    openSettingsTag_ = openSettingsTag;
    return InstanceClaim::Unique;
}

// Answered means the request was queued with the agent, not that it was handled. The agent's own
// pump delivers it.
InstanceAnswer FakeShell::askRunningInstanceToOpenSettings() {
    if (!sessionBus) return InstanceAnswer::Unavailable;
    FakeShell* agent = sessionBus->owner;
    if (!agent || agent == this) return InstanceAnswer::NoAnswer;
    // Arrives in the agent as a window-system event, like a menu choice.
    agent->post([agent] { agent->desktop_.sink().controlActivated(agent->openSettingsTag_); });
    return InstanceAnswer::Answered;
}

void FakeShell::pressHotkey() {
    post([this] {
        // Registration is checked on delivery, so a press queued before registerHotkey still
        // counts if that call comes first.
        if (hotkeyRegistered) desktop_.sink().hotkeyPressed();
    });
}

void FakeShell::pressKey() {
    post([this] {
        if (monitoring) inputActivity = true;
    });
}

void FakeShell::moveMouse() {
    post([] {});
}

bool FakeShell::chooseMenuItem(std::string_view title) {
    if (!statusItem) return false;
    for (const auto& item : statusItem->menu) {
        if (!item.separator && item.visible && item.title == title) {
            // The tag is fixed at the moment of choice, so later menu updates do not alter the
            // queued action.
            int tag = item.tag;
            post([this, tag] { desktop_.sink().controlActivated(tag); });
            return true;
        }
    }
    return false;
}

void FakeShell::otherAppCopies(std::string_view text, bool concealed) {
    if (noClipboard) return;
    clipboard = std::string(text);
    clipboardConcealed = concealed;
    clipboardTargets.clear();
    // The fetch count can keep its old value, because it is not reported until the next own write
    // resets it.
    clipboardOurs = false;
    ++changeCount;
}

}  // namespace mivra::platform::fake
