/*
 * Finds the process's directories and log file, and words the accessibility advice for the desktop
 * in use. macOS or the rest is chosen at compile time, the desktop at run time through deskOf.
 * logFilePath and accessibilityHintLines just read the environment and leave the decision to their
 * counterparts that take the inputs as arguments. Asking for the log path is more than a lookup:
 * with a home directory it also creates folders.
 */
#include "platform/os.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace mivra::platform {

std::optional<std::string> homeDir() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return std::string(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> executablePath() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no room given, this call only stores the needed size, which the second call then uses.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    // Makes the path absolute against the current directory, without resolving symbolic links.
    auto p = std::filesystem::absolute(buf.data(), ec);
    if (ec) return std::nullopt;
    return p.string();
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
#endif
}

std::optional<std::string> workingDir() {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted directory, without throwing.
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
}

namespace {

// Failures show later, when the file cannot be opened.
void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

// Our own log folder: the log holds the user's sentences, so only the user
// may list or read it, whatever an older version or the umask made of it.
void makePrivateDir(const std::string& dir) {
    // Parents get the default permissions; only the last folder is made private.
    makeDirs(std::filesystem::path(dir).parent_path().string());
    // The umask can only take bits away from 0700, so a new folder needs no chmod. One that
    // already exists may be wider and is tightened.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string logFilePathFor(const std::optional<std::string>& home, const std::string& xdgStateHome,
                           const std::string& tmpdir) {
    namespace fs = std::filesystem;
    if (home) {
#if defined(__APPLE__)
        (void)xdgStateHome;
        fs::path dir = fs::path(*home) / "Library" / "Logs";
#else
        // A relative XDG_STATE_HOME is ignored, since it would move the log with the working
        // directory.
        fs::path base = (!xdgStateHome.empty() && fs::path(xdgStateHome).is_absolute())
                            ? fs::path(xdgStateHome)
                            : fs::path(*home) / ".local" / "state";
        fs::path dir = base / "mivra-grammar";
#endif
#if defined(__APPLE__)
        makeDirs(dir.string());  // the system's shared Logs folder
#else
        makePrivateDir(dir.string());
#endif
        return (dir / "MivraGrammar.log").string();
    }
    // Nothing is created on this path; the temporary directory is expected to exist.
    fs::path dir = tmpdir.empty() ? fs::path("/tmp") : fs::path(tmpdir);
    return (dir / "mivra-grammar.log").string();
}

std::string logFilePath() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* tmp = std::getenv("TMPDIR");
    // Unset variables become empty strings, because a std::string must not be built from a null
    // pointer.
    return logFilePathFor(homeDir(), xdg ? xdg : "", tmp ? tmp : "");
}

namespace {

enum class Desk { Gnome, Kde, Wlroots, Other };

Desk deskOf(std::string_view desktop) {
    std::string all(desktop);
    for (char& c : all) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Compares whole list entries, not substrings. For "ubuntu:gnome" the first round sees
    // "ubuntu" and moves start to 7, the second sees "gnome".
    auto has = [&](std::string_view name) {
        std::size_t start = 0;
        while (start <= all.size()) {
            // The last entry has no colon after it, so npos is cut to the length; start then
            // passes the end and the loop stops.
            const std::size_t end = std::min(all.find(':', start), all.size());
            if (std::string_view(all).substr(start, end - start) == name) return true;
            start = end + 1;
        }
        return false;
    };
    // The order settles lists that name several desktops: "KDE:GNOME" is Kde.
    if (has("kde")) return Desk::Kde;
    if (has("sway") || has("wlroots") || has("river") || has("hyprland")) return Desk::Wlroots;
    if (has("gnome") || has("unity") || has("budgie") || has("cinnamon") || has("mate"))
        return Desk::Gnome;
    return Desk::Other;
}

// at-spi's bus launcher reads this key at login on every desktop; only
// GNOME shows it in its settings.
constexpr const char* kGsettingsSwitch =
    "gsettings set org.gnome.desktop.interface toolkit-accessibility true";
// Qt programs (KDE's among them) talk to the accessibility bus only when it
// was on as they started, or with this set in their environment.
constexpr const char* kQtSwitch =
    "~/.config/plasma-workspace/env/ 下的脚本中写入 export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1";

}  // namespace

std::vector<std::string> accessibilityHintLinesFor(std::string_view desktop) {
#if defined(__APPLE__)
    (void)desktop;
    return {"需要「辅助功能」权限：请在弹出的系统设置中勾选 MivraGrammar，",
            "路径：系统设置 → 隐私与安全性 → 辅助功能。授权后自动生效。"};
#else
    switch (deskOf(desktop)) {
        case Desk::Kde:
            return {
                "需要「辅助功能」支持：KDE 程序（Qt）只在启动时已开启辅助功能才提供文字，",
                std::string("请在 ") + kQtSwitch + "，重新登录后生效；已打开的程序需重新启动。"};
        case Desk::Wlroots:
            return {
                "需要「辅助功能」支持：sway 没有辅助功能开关界面，请运行：",
                std::string(kGsettingsSwitch) + "（辅助功能总线登录时读取它），开启后自动生效。"};
        // An unrecognised desktop gets the same text as GNOME, which offers both the settings
        // route and the command.
        case Desk::Gnome:
        case Desk::Other:
            break;
    }
    return {"需要「辅助功能」权限：请在桌面设置中开启辅助技术（无障碍）支持，",
            std::string("或运行：") + kGsettingsSwitch + "，开启后自动生效。"};
#endif
}

std::vector<std::string> accessibilityHintLines() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return accessibilityHintLinesFor(desktop ? desktop : "");
}

std::string accessibilityKeepOnHint(std::string_view desktop) {
#if defined(__APPLE__)
    (void)desktop;
    return "";
#else
    // Follows the same grouping as the start-up hint, so both messages name the same switch for a
    // given desktop.
    switch (deskOf(desktop)) {
        case Desk::Kde:
            return std::string(
                       "已为本次登录开启辅助功能（之后启动的 KDE "
                       "程序生效）。要让它一直开启，请在 ") +
                   kQtSwitch + "。";
        case Desk::Wlroots:
            return std::string("已为本次登录开启辅助功能。要让它一直开启，请运行：") +
                   kGsettingsSwitch;
        case Desk::Gnome:
        case Desk::Other:
            break;
    }
    return std::string(
               "已为本次登录开启辅助功能。要让它一直开启，请在桌面设置的辅助技术中打开，或运行：") +
           kGsettingsSwitch;
#endif
}

std::string instanceBusName() {
#if defined(__APPLE__)
    return "";
#else
    return "D-Bus 会话总线";
#endif
}

const char* platformName() {
#if defined(__APPLE__)
    return "macos";
#else
    // Any build that is not for Apple reports this name.
    return "linux";
#endif
}

}  // namespace mivra::platform
