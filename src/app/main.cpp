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
    // MIVRA_READ=events reads on reported changes instead of at fixed
    // intervals; it still misreads in Firefox and Chromium, so it is opt-in.
    if (const char* read = std::getenv("MIVRA_READ"); read && std::string_view(read) == "events")
        env.options.readOnChanges = true;
    env.makeBackend = [](platform::ActionSink& sink) { return platform::createNativeBackend(sink); };
    return app::runProgram(args, std::move(env));
}
