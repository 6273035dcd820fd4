#pragma once
// A child process started in its own process group, so that whatever it
// spawns (bus daemons, activated services) goes down with it by that group id.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mivra::testing {

struct SpawnOptions {
    bool pipeStdin = false;   // the parent writes commands to the child
    bool pipeStdout = false;  // the parent reads the child's output
    int passFd = -1;  // duplicated to fd 3 in the child (Xvfb -displayfd, dbus print-address)
    std::vector<std::string> extraEnv;  // NAME=value added to the inherited environment
    bool keepStderr = false;            // otherwise the child's diagnostics go to /dev/null
};

class Process {
  public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    // Starts argv[0] (looked up in PATH). Returns false with a reason in error().
    bool start(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    bool running();
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Waits for the child to exit; its exit status, or -1 on timeout (the
    // child then keeps running until stop()).
    int wait(std::chrono::milliseconds timeout);

    // Sends one line to the child's stdin.
    bool writeLine(const std::string& line);
    // Reads one line from the child's stdout, waiting at most `timeout`.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);

    // SIGTERM to the whole group, then SIGKILL after a grace period; reaps the child.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string buffered_;
    std::string error_;
    bool reaped_ = false;
};

// Runs a command to completion; its exit status, or -1 when it could not
// start or did not finish in time (it is then stopped).
int run(const std::vector<std::string>& argv,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace mivra::testing
