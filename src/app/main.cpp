// Entry point: the native desktop and the program's start-up.
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    using namespace mivra;
    std::vector<std::string> args(argv, argv + argc);
    app::StartupEnv env;
    env.makeBackend = [](platform::ActionSink& sink) { return platform::createNativeBackend(sink); };
    return app::runProgram(args, std::move(env));
}
