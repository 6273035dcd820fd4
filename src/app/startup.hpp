#pragma once
// The program's start-up sequence, from the log file to the main loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/platform.hpp"

namespace mivra::app {

struct StartupEnv {
    // Builds the desktop backend reporting to `sink` (the native one in the
    // program, the fake desktop in tests).
    std::function<std::unique_ptr<platform::Backend>(platform::ActionSink& sink)> makeBackend;
    // Time for the main loop; the steady clock when null.
    const base::Clock* clock = nullptr;
    // Whether output goes to the log file (the program) or stays (tests).
    bool redirectLog = true;
    AppOptions options;
    // Called once the normal mode has started, before the main loop.
    std::function<void(App&)> onStarted;
};

// Exit status for a command line the program does not understand.
inline constexpr int kUsageError = 2;
// Exit status of --settings when no running agent took the request.
inline constexpr int kNoRunningAgent = 1;

// Runs the program with its command line; returns the exit status.
int runProgram(const std::vector<std::string>& args, StartupEnv env);

}  // namespace mivra::app
