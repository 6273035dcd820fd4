#include "app/startup.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    // Into the log (standard output once redirected) and, when the log took
    // the console, onto the terminal stream as well.
    void say(std::string_view text, bool error) const {
        base::printLines(text);
        const int fd = error ? err_ : out_;
        if (fd < 0) return;
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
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
    terminal.close();

    if (!shell.InitApplication()) {
        base::logLine("无法连接到桌面图形界面（请在 X11 会话中运行，或设置 DISPLAY）。");
        return 1;
    }

    // 5. The configuration.
    auto loaded = config::Load();
    if (!loaded) {
        base::logLine(loaded.error().message());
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
        runConfigMode(p, shell, store);
        return 0;
    }

    // 8-23, then the main loop.
    base::SteadyClock steady;
    const base::Clock& clock = env.clock ? *env.clock : steady;
    {
        App app(p, shell, store, clock, env.options);
        app.start();
        if (env.onStarted) env.onStarted(app);
        app.run();
    }
    return 0;
}

}  // namespace mivra::app
