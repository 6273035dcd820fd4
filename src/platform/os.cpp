#include "platform/os.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace mivra::platform {

std::optional<std::string> homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return std::string(pw->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> executablePath() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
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
    makeDirs(std::filesystem::path(dir).parent_path().string());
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
    fs::path dir = tmpdir.empty() ? fs::path("/tmp") : fs::path(tmpdir);
    return (dir / "mivra-grammar.log").string();
}

std::string logFilePath() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* tmp = std::getenv("TMPDIR");
    return logFilePathFor(homeDir(), xdg ? xdg : "", tmp ? tmp : "");
}

std::vector<std::string> accessibilityHintLines() {
#if defined(__APPLE__)
    return {"需要「辅助功能」权限：请在弹出的系统设置中勾选 MivraGrammar，",
            "路径：系统设置 → 隐私与安全性 → 辅助功能。授权后自动生效。"};
#else
    return {"需要「辅助功能」权限：请在桌面设置中开启辅助技术（无障碍）支持，",
            "或运行：gsettings set org.gnome.desktop.interface toolkit-accessibility true，开启后自动生效。"};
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
    return "linux";
#endif
}

}  // namespace mivra::platform
