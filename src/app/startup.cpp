#include "app/startup.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <iostream>

#include "app/try_command.hpp"
#include "base/log.hpp"
#include "platform/os.hpp"

namespace mivra::app {

int runProgram(const std::vector<std::string>& args, StartupEnv env) {
    // 1. Every diagnostic into the log file.
    // A one-shot --try answers on the terminal instead.
    if (env.redirectLog && !wantsTry(args)) base::redirectLogToFile(platform::logFilePath());

    // 3. The command line.
    CLI::App cli{"mivra-grammar"};
    bool configMode = false;
    cli.add_flag("--config", configMode, "仅打开设置窗口");
    TryOptions tryOpts;
    auto* tryOpt =
        cli.add_option("--try", tryOpts.text, "用当前配置纠正（或翻译）一句话，在终端输出结果");
    cli.add_flag("--analyze", tryOpts.analyze, "与 --try 一起使用：输出语法分析")->needs(tryOpt);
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
        return cli.exit(e);
    }
    if (tryOpt->count() > 0) {
        tryOpts.input = &std::cin;
        tryOpts.interactive = isatty(STDIN_FILENO) == 1;
        return runTry(tryOpts);
    }

    // 4. The application object.
    appkit::UiEventMask events;
    std::unique_ptr<platform::Backend> backend = env.makeBackend(events);
    platform::Platform p = backend->platform();
    appkit::ShellServices shell(p.shell, events);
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
