// Entry point. Start-up grows here as the application core lands.
#include <CLI/CLI.hpp>

#include "base/log.hpp"
#include "config/config.hpp"
#include "platform/os.hpp"

int main(int argc, char** argv) {
    using namespace mivra;
    base::redirectLogToFile(platform::logFilePath());

    CLI::App cli{"mivra-grammar"};
    bool configMode = false;
    cli.add_flag("--config,-config", configMode, "仅打开设置窗口");
    CLI11_PARSE(cli, argc, argv);

    auto cfg = config::Load();
    if (!cfg) {
        base::logLine(cfg.error().message());
        return 1;
    }
    base::printf("配置文件: {}\n", config::Path());
    return 0;
}
