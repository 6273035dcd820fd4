#include "appkit/shell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf.hpp"

namespace mivra::appkit {

namespace {


// Native strings end at the first NUL, so that is all a copy can carry.
std::string_view untilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

bool ShellServices::InitApplication() {
    if (!appReady_) appReady_ = shell_.initApplication();
    return appReady_;
}

bool ShellServices::PumpEvents() { return appReady_ && shell_.dispatchOneEvent(); }

void ShellServices::Pump(double seconds) {
    if (appReady_) shell_.pump(seconds);
}

void ShellServices::PumpStep() {
    Pump(kPumpSeconds);
    while (PumpEvents()) {
    }
}

bool ShellServices::RegisterHotkey() {
    if (!hotkeyReady_) hotkeyReady_ = shell_.registerHotkey();
    return hotkeyReady_;
}

bool ShellServices::InitInputMonitor() {
    if (!monitorReady_) monitorReady_ = shell_.startInputMonitor();
    return monitorReady_;
}

std::string ExcludeMenuTitle(std::string_view app) { return fmt::format("在「{}」中停用", app); }

bool ShellServices::InitStatusBar() {
    if (statusReady_) return true;
    platform::StatusItemSpec spec;
    spec.icon = StatusIcon(paused_);
    spec.tooltip = std::string(kStatusTooltip);
    spec.menu = {
        {std::string(paused_ ? kMenuResume : kMenuPause), TagMenuPause, false},
        {ExcludeMenuTitle(excludeTarget_), TagMenuExclude, false, !excludeTarget_.empty()},
        {"", 0, true},
        {std::string(kMenuSettings), TagMenuSettings, false},
        {std::string(kMenuUserGuide), TagMenuUserGuide, false},
        {"", 0, true},
        {std::string(kMenuExit), TagMenuExit, false},
    };
    statusReady_ = shell_.createStatusItem(spec);
    return statusReady_;
}

void ShellServices::SetPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    // Also before InitStatusBar succeeded: an item made for a tray that is
    // not there yet is already the one a later tray shows.
    shell_.updateStatusMenuItem(TagMenuPause, paused ? kMenuResume : kMenuPause, true);
    shell_.setStatusIcon(StatusIcon(paused));
}

void ShellServices::SetExcludeTarget(std::string_view app) {
    if (app == excludeTarget_) return;
    excludeTarget_ = std::string(app);
    shell_.updateStatusMenuItem(TagMenuExclude, ExcludeMenuTitle(app), !app.empty());
}

void ShellServices::CopyToPasteboard(std::string_view text) { writeText(text, false); }

void ShellServices::writeText(std::string_view text, bool forPaste) {
    text = untilNul(text);
    if (!base::isValidUtf8(text)) {
        shell_.clearClipboard();
        return;
    }
    const bool written =
        forPaste ? shell_.writeClipboardForPaste(text) : shell_.writeClipboard(text);
    if (written) lastCopied_ = std::string(text);
}

std::string ShellServices::ClipboardString() {
    platform::ClipboardText content = shell_.readClipboard();
    if (!content.text || content.concealed) return "";
    if (!base::isValidUtf8(*content.text) || *content.text == lastCopied_) return "";
    return std::move(*content.text);
}

void ShellServices::PasteText(std::string_view text) {
    // A paste still waiting has not given the user's clipboard back yet:
    // what is on the clipboard now is our own earlier paste.
    if (!saved_) saved_ = shell_.saveClipboard();
    writeText(text, true);
    shell_.postPasteKeystroke();
    pasteSeenAt_.reset();
    fetchSeenAt_.reset();
    fetchesSeen_ = 0;
}

void ShellServices::GiveClipboardBack(base::Instant now) {
    if (!saved_) return;
    const std::int64_t fetches = shell_.clipboardFetches();
    if (fetches < 0) {
        // The user copied something new: that is theirs to keep.
        saved_.reset();
        return;
    }
    if (!pasteSeenAt_) pasteSeenAt_ = now;
    // Counted from the latest fetch: a browser reads a paste in several
    // requests, and one that sees the clipboard change between them drops
    // the paste altogether.
    if (fetches > fetchesSeen_) {
        fetchesSeen_ = fetches;
        fetchSeenAt_ = now;
    }
    const bool taken = fetchSeenAt_ && now - *fetchSeenAt_ >= kPasteFetchGrace;
    if (!taken && now - *pasteSeenAt_ < kPasteTakeWait) return;
    std::vector<platform::ClipboardTarget> saved = std::move(*saved_);
    saved_.reset();
    if (!(saved.empty() ? shell_.clearClipboard() : shell_.restoreClipboard(saved))) return;
    // The clipboard trigger must not take the user's old clipboard for a
    // new copy.
    platform::ClipboardText back = shell_.readClipboard();
    lastCopied_ = back.text.value_or("");
}

void ShellServices::OpenURL(std::string_view url) {
    if (!url.empty()) shell_.openURL(url);
}

bool ShellServices::ConfirmDialog(std::string_view title, std::string_view text,
                                  std::string_view first, std::string_view second) {
    return shell_.confirmDialog(title, text, first, second);
}

std::optional<platform::QrCode> QrImage(std::string_view text) { return platform::encodeQr(text); }

namespace {

double distanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

platform::RgbaImage StatusIcon(bool paused) {
    constexpr int kSize = 36;
    constexpr int kSamples = 4;  // per axis, for smooth edges
    constexpr double kRadius = 16;
    constexpr double kTickHalfWidth = 2.2;
    platform::RgbaImage image;
    image.width = kSize;
    image.height = kSize;
    image.pixels.assign(kSize * kSize * 4, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double px = x + (sx + 0.5) / kSamples;
                    const double py = y + (sy + 0.5) / kSamples;
                    const bool inDisc = std::hypot(px - 18, py - 18) <= kRadius;
                    // The tick says "checking"; paused, two bars say it is not.
                    const bool inMark =
                        paused
                            ? (py >= 11 && py <= 25 &&
                               ((px >= 12 && px <= 16) || (px >= 20 && px <= 24)))
                            : (distanceToSegment(px, py, 10, 18.5, 15.5, 24) <= kTickHalfWidth ||
                               distanceToSegment(px, py, 15.5, 24, 26.5, 12.5) <= kTickHalfWidth);
                    if (inDisc && !inMark) ++covered;
                }
            }
            // Dimmed as desktops draw an inactive item.
            const double full = paused ? 255.0 * 0.4 : 255.0;
            const auto alpha =
                static_cast<std::uint8_t>(std::lround(full * covered / (kSamples * kSamples)));
            image.pixels[static_cast<std::size_t>((y * kSize + x) * 4 + 3)] = alpha;
        }
    }
    return image;
}

}  // namespace mivra::appkit
