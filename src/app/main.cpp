// Entry point: the native desktop and the program's start-up.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    using namespace mivra;
    std::vector<std::string> args(argv, argv + argc);
    app::StartupEnv env;
    // MIVRA_READ=poll reads at fixed intervals instead of on reported
    // changes: a way back should an application's reports mislead us.
    if (const char* read = std::getenv("MIVRA_READ"); read && std::string_view(read) == "poll")
        env.options.readOnChanges = false;
    env.makeBackend = [](platform::ActionSink& sink) { return platform::createNativeBackend(sink); };
    return app::runProgram(args, std::move(env));
}
