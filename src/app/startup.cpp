#include "app/startup.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/try_command.hpp"
#include "appkit/ui_events.hpp"
#include "base/log.hpp"
#include "platform/os.hpp"

namespace mivra::app {
namespace {

// The terminal the program was started from, kept across the log
// redirection: help and command-line mistakes are answers to the person who
// typed the command, not only log lines.
class Terminal {
  public:
    void keep() {
        out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    }
    ~Terminal() { close(); }
    // Past the command line and the check for a running agent the program
    // talks to its log only; holding the terminal open any longer would keep
    // a pipe it was started with alive.
    void close() {
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        out_ = err_ = -1;
    }
    // Whether a person can read the error stream: a terminal, kept or not.
    bool errorsSeen() const { return ::isatty(err_ >= 0 ? err_ : STDERR_FILENO) == 1; }
    // Whether the program was started from a terminal that shows its output.
    bool outputSeen() const { return out_ >= 0 && ::isatty(out_) == 1; }
    // Onto the terminal only, not into the log.
    void tell(std::string_view text) const {
        if (out_ < 0) return;
        writeTo(out_, text);
    }
    // Into the log (standard output once redirected) and, when the log took
    // the console, onto the terminal stream as well.
    void say(std::string_view text, bool error) const {
        base::printLines(text);
        const int fd = error ? err_ : out_;
        if (fd >= 0) writeTo(fd, text);
    }

  private:
    static void writeTo(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int out_ = -1;
    int err_ = -1;
};

std::string programName(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::string name = std::filesystem::path(args[0]).filename().string();
        if (!name.empty()) return name;
    }
    return "mivra-grammar";
}

// Asks the running agent to open its settings window; the exit status.
int askAgentForSettings(platform::Shell& shell, const Terminal& terminal) {
    switch (shell.askRunningInstanceToOpenSettings()) {
        case platform::InstanceAnswer::Answered:
            terminal.say("已让正在运行的 mivra-grammar 打开设置窗口。\n", false);
            return 0;
        case platform::InstanceAnswer::NoAnswer:
            terminal.say(
                "mivra-grammar 未在运行（或没有应答），无法打开它的设置窗口。请先启动 "
                "mivra-grammar；只想修改配置可运行 mivra-grammar --config。\n",
                true);
            return kNoRunningAgent;
        case platform::InstanceAnswer::Unavailable:
            break;
    }
    const std::string bus = platform::instanceBusName();
    terminal.say(fmt::format("{}，找不到正在运行的 mivra-grammar。只想修改配置可运行 "
                             "mivra-grammar --config。\n",
                             bus.empty() ? "此平台不支持 --settings" : "连不上 " + bus),
                 true);
    return kNoRunningAgent;
}

// Claims the agent's name; false when another agent holds it and this start
// ends here. Without a session bus the agent runs as it always did.
bool claimAgentName(platform::Shell& native, appkit::ShellServices& shell,
                    const Terminal& terminal) {
    switch (native.claimInstance(appkit::TagMenuSettings)) {
        case platform::InstanceClaim::Unique:
            return true;
        case platform::InstanceClaim::AlreadyRunning:
            terminal.say(fmt::format("mivra-grammar 已在运行，本次不再启动。打开它的设置窗口：运行 "
                                     "mivra-grammar --settings，按 {}，或从状态栏菜单选 {}。\n",
                                     shell.HotkeyName(), appkit::kMenuSettings),
                         false);
            return false;
        case platform::InstanceClaim::Unavailable:
            break;
    }
    const std::string bus = platform::instanceBusName();
    if (!bus.empty()) {
        base::printf(
            "提示：连不上 {}：无法确认是否已有 mivra-grammar 在运行，"
            "mivra-grammar --settings 也找不到本程序。\n",
            bus);
    }
    return true;
}

// "file:///..." for a local folder, each byte outside the unreserved set
// and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& dir) {
    std::string url = "file://";
    for (unsigned char c : dir.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url.push_back(static_cast<char>(c));
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

// A start that ends before the agent runs says why where the person who
// started it looks: the log, the terminal, and, when nobody reads the
// terminal (started from the menu or at login) and a display is there, a
// dialog. `configFile` is set when the configuration is what failed.
void reportStartFailure(const Terminal& terminal, appkit::ShellServices* gui,
                        const std::string& reason, const std::string& advice,
                        const std::string& configFile) {
    const std::string log = platform::logFilePath();
    terminal.say(fmt::format("mivra-grammar 无法启动：{}\n{}日志：{}\n", reason, advice, log), true);
    if (!gui || terminal.errorsSeen()) return;
    const bool openFolder = gui->ConfirmDialog(
        "mivra-grammar 无法启动", fmt::format("{}\n\n{}\n日志：{}", reason, advice, log),
        configFile.empty() ? "打开日志所在文件夹" : "打开配置文件所在文件夹", "退出");
    if (openFolder) {
        const std::filesystem::path of = configFile.empty()
                                             ? std::filesystem::path(platform::logFilePath())
                                             : std::filesystem::path(configFile);
        gui->OpenURL(fileURL(std::filesystem::absolute(of).parent_path()));
    }
}

// The configuration's error without the path it starts with
// ("config: <path>: ..."), which the message names on its own line.
std::string configProblem(const std::string& message, const std::string& path) {
    const std::string prefix = "config: " + path + ": ";
    if (message.starts_with(prefix)) return message.substr(prefix.size());
    return message;
}

// Debug lines for the running program: --verbose, or MIVRA_DEBUG set to
// anything but "" and "0". The setting is put back when runProgram returns,
// so that the in-process tests around it keep their own.
class DebugOutputScope {
  public:
    explicit DebugOutputScope(bool verbose) : before_(base::debugOutput()) {
        const char* env = std::getenv("MIVRA_DEBUG");
        const bool fromEnv = env && *env && std::string_view(env) != "0";
        base::setDebugOutput(verbose || fromEnv);
    }
    ~DebugOutputScope() { base::setDebugOutput(before_); }
    DebugOutputScope(const DebugOutputScope&) = delete;
    DebugOutputScope& operator=(const DebugOutputScope&) = delete;

  private:
    bool before_;
};

}  // namespace

int runProgram(const std::vector<std::string>& args, StartupEnv env) {
    // 1. Every diagnostic into the log file.
    // A one-shot --try answers on the terminal instead.
    Terminal terminal;
    if (env.redirectLog && !wantsTry(args)) {
        terminal.keep();
        base::redirectLogToFile(platform::logFilePath());
    }

    // 3. The command line.
    CLI::App cli{"mivra-grammar", programName(args)};
    // A mistake shows what was wrong followed by the whole help.
    cli.failure_message(CLI::FailureMessage::help);
    bool configMode = false;
    auto* configOpt = cli.add_flag("--config", configMode, "仅打开设置窗口");
    bool settingsRequest = false;
    auto* settingsOpt = cli.add_flag(
        "--settings", settingsRequest,
        "让正在运行的 mivra-grammar 打开设置窗口（可绑定到桌面的快捷键）");
    TryOptions tryOpts;
    auto* tryOpt =
        cli.add_option("--try", tryOpts.text, "用当前配置纠正（或翻译）一句话，在终端输出结果");
    cli.add_flag("--analyze", tryOpts.analyze, "与 --try 一起使用：输出语法分析")->needs(tryOpt);
    bool verbose = false;
    cli.add_flag("--verbose", verbose,
                 "日志中包含调试信息（[dbg] 行；也可设置环境变量 MIVRA_DEBUG=1）");
    settingsOpt->excludes(configOpt)->excludes(tryOpt);
    // Options are written with one dash or two ("-config", "--config"); the
    // parser knows only the second form.
    std::vector<std::string> argv;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool singleDashWord = a.size() > 2 && a[0] == '-' && a[1] != '-';
        argv.push_back(singleDashWord ? "-" + a : a);
    }
    std::reverse(argv.begin(), argv.end());
    try {
        cli.parse(argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = cli.exit(e, out, err);
        if (!out.str().empty()) terminal.say(out.str(), false);
        if (!err.str().empty()) terminal.say(err.str(), true);
        // Help asked for is a success; anything else is a usage error.
        return code == 0 ? 0 : kUsageError;
    }
    DebugOutputScope debugScope(verbose);
    if (tryOpt->count() > 0) {
        terminal.close();
        tryOpts.input = &std::cin;
        tryOpts.interactive = isatty(STDIN_FILENO) == 1;
        return runTry(tryOpts);
    }

    // 4. The application object.
    appkit::UiEventMask events;
    std::unique_ptr<platform::Backend> backend = env.makeBackend(events);
    platform::Platform p = backend->platform();
    appkit::ShellServices shell(p.shell, events);

    // One agent per user session, settled before anything touches the
    // configuration, the tray or the clipboard.
    if (settingsRequest) return askAgentForSettings(p.shell, terminal);
    if (configMode) {
        // A second settings window beside a running agent would save over
        // the agent's copy of the settings, and the agent's next save over
        // it: the agent's own window takes the edits and applies them.
        // Not claiming the name keeps an agent free to start later.
        if (p.shell.askRunningInstanceToOpenSettings() == platform::InstanceAnswer::Answered) {
            terminal.say("mivra-grammar 正在运行，已在其中打开设置窗口（在那里保存立即生效）。\n",
                         false);
            return 0;
        }
    } else if (!claimAgentName(p.shell, shell, terminal)) {
        return 0;
    }

    if (!shell.InitApplication()) {
        base::logLine("无法连接到桌面图形界面（请在 X11 会话中运行，或设置 DISPLAY）。");
        reportStartFailure(
            terminal, nullptr, "无法连接到桌面图形界面。",
            "请在图形桌面会话中运行（X11，或 Wayland 下的 XWayland），或设置 DISPLAY。", "");
        return 1;
    }

    // 5. The configuration.
    auto loaded = config::Load();
    if (!loaded) {
        base::logLine(loaded.error().message());
        const std::string path = config::Path();
        reportStartFailure(terminal, &shell,
                           "配置文件有误：" + configProblem(loaded.error().message(), path),
                           "请修改配置文件 " + path + " 后再启动（文件保持原样未被改动）。", path);
        return 1;
    }
    config::ConfigStore store(std::move(*loaded));

    // 6. The disclaimer, once.
    if (!store.read([](const config::Config& c) { return c.DisclaimerAccepted; })) {
        if (!shell.ConfirmDialog(kDisclaimerTitle, kDisclaimerMessage, "同意并继续", "退出")) {
            base::print("未同意免责声明，程序退出。\n");
            return 0;
        }
        auto s = store.update([](config::Config& c) { c.DisclaimerAccepted = true; });
        if (!s) base::logf("保存免责声明同意状态失败: {}", s.error().message());
    }

    // 7. The settings-only mode.
    if (configMode) {
        terminal.close();
        runConfigMode(p, shell, store);
        return 0;
    }

    // 8-23, then the main loop.
    base::SteadyClock steady;
    const base::Clock& clock = env.clock ? *env.clock : steady;
    {
        App app(p, shell, store, clock, env.options);
        app.start();
        // The log has the details; whoever started the agent from a
        // terminal gets one line saying it runs and where its requests go.
        if (terminal.outputSeen()) {
            terminal.tell(fmt::format(
                "mivra-grammar 已启动，在后台运行（{} 打开设置）。请求发往 {}。日志：{}\n",
                shell.HotkeyName(), config::DescribeDestination(store.snapshot()),
                platform::logFilePath()));
        }
        terminal.close();
        if (env.onStarted) env.onStarted(app);
        app.run();
    }
    return 0;
}

}  // namespace mivra::app
