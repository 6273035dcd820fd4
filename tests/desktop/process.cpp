/*
 * Launches a child process in its own process group, talks to it line by line through optional
 * pipes and takes the whole group down at the end. start() prepares arguments, environment and
 * program path, then forks; the parent keeps the pid and its pipe ends, which writeLine() and
 * readLine() use. running(), wait() and stop() share pid_ and reaped_, so that a child already
 * collected is not waited for again. The destructor and move assignment both go through stop(), so
 * an object lets go of its old child before it disappears or takes over another.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace mivra::testing {

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// The current child is stopped first, which can block for the grace period. The source is left
// with pid_ and both descriptors at -1, so its own destructor finds nothing to signal or close.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stdinFd_ = std::exchange(other.stdinFd_, -1);
        stdoutFd_ = std::exchange(other.stdoutFd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        buffered_ = std::move(other.buffered_);
        error_ = std::move(other.error_);
    }
    return *this;
}

Process::~Process() { stop(); }

bool Process::start(const std::vector<std::string>& argv, const SpawnOptions& options) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipeStdout && pipe2(out, O_CLOEXEC) != 0)) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // Extra variables replace inherited ones of the same name.
    std::vector<std::string> envStore;
    // The comparison runs through the '=', so an extra "FOO=1" displaces "FOO=old" but leaves
    // "FOOBAR=x" alone.
    auto overridden = [&](const char* entry) {
        for (const auto& extra : options.extraEnv) {
            auto eq = extra.find('=');
            if (strncmp(entry, extra.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) envStore.emplace_back(*e);
    for (const auto& extra : options.extraEnv) envStore.push_back(extra);
    // Pointers are taken only once envStore is complete, because a growing vector can move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve wants writable char pointers and a null terminator, hence the copy of the constant
    // argv.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // Resolve the program before forking: only async-signal-safe calls
    // are allowed in the child.
    std::string path = argv[0];
    if (path.find('/') == std::string::npos) {
        const char* dirs = getenv("PATH");
        std::string all = dirs ? dirs : "/usr/bin:/bin";
        size_t pos = 0;
        std::string found;
        // Walks PATH one element at a time and keeps the first executable match. With
        // "/usr/bin::/bin", pos goes 0, 9, 10: the empty middle element is skipped and /bin is
        // still tried.
        while (found.empty() && pos <= all.size()) {
            size_t colon = all.find(':', pos);
            std::string dir =
                all.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            std::string candidate = dir + "/" + path;
            if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) found = candidate;
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
        if (found.empty()) {
            error_ = argv[0] + ": not found";
            return false;
        }
        path = found;
    }
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        // The child leads a new group whose id equals its pid, which is what lets stop() reach its
        // descendants through kill(-pid).
        setpgid(0, 0);
        // Whatever happens to the test (a timeout kills it outright), its
        // helpers must not outlive it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child has already been handed to another parent, and this check ends it.
        if (getppid() != parent) _exit(127);
        // Ignored signals and the blocked mask survive execve, so a test that ignores SIGPIPE or
        // blocks SIGTERM would otherwise pass that on to the program.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The pipes are close-on-exec, but a copy made by dup2 does not carry that flag, so the
        // program sees the standard numbers and not the originals.
        dup2(options.pipeStdin ? in[0] : devnull, 0);
        dup2(options.pipeStdout ? out[1] : devnull, 1);
        if (!options.keepStderr) dup2(devnull, 2);
        if (options.passFd >= 0) dup2(options.passFd, 3);
        execve(path.c_str(), cargs.data(), envp.data());
        // Reached only when execve fails. start() has returned true by then, so the failure shows
        // up as exit status 127 from wait().
        _exit(127);
    }
    pid_ = child;
    close(devnull);
    // The parent drops the child's ends. If it kept out[1] open, readLine() would not see end of
    // file when the child exits.
    if (options.pipeStdin) close(in[0]);
    if (options.pipeStdout) close(out[1]);
    reaped_ = false;
    stdinFd_ = options.pipeStdin ? in[1] : -1;
    stdoutFd_ = options.pipeStdout ? out[0] : -1;
    return true;
}

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // pid_ is kept here, unlike in wait(), so stop() can still signal group members that
        // outlived the leader.
        reaped_ = true;
        return false;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            pid_ = -1;
            // A child killed by a signal is reported the way shells do it: SIGTERM, number 15,
            // gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// No pipes are asked for, so the command's input and output are /dev/null. On a timeout, p's
// destructor does the stopping.
int run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    Process p;
    if (!p.start(argv)) return -1;
    int rc = p.wait(timeout);
    return rc;
}

bool Process::writeLine(const std::string& line) {
    if (stdinFd_ < 0) return false;
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so the loop resumes at done until the newline is
        // out too.
        ssize_t n = write(stdinFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool Process::readLine(std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is served before the pipe is touched. If one read brings "a\nb\n", this
        // call returns "a" and the next returns "b" without polling, even with a zero timeout.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        if (stdoutFd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffered_.append(buf, size_t(n));
    }
}

void Process::stop(std::chrono::milliseconds grace) {
    // Closing the pipes first gives a child that reads its stdin an end of file. Setting the
    // fields to -1 makes a second stop() skip them.
    if (stdinFd_ >= 0) close(std::exchange(stdinFd_, -1));
    if (stdoutFd_ >= 0) close(std::exchange(stdoutFd_, -1));
    if (pid_ <= 0) return;
    pid_t group = pid_;
    // The group outlives its leader when a member was reparented; signal it
    // even when the leader is already gone.
    kill(-group, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to collect, so waiting on would only use up the
        // grace period.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-group, SIGKILL);
            // SIGKILL cannot be caught, so a blocking wait is acceptable here, and it keeps the
            // child from staying a zombie.
            waitpid(pid_, &status, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Members that ignored SIGTERM (or were still starting) go now.
    kill(-group, SIGKILL);
    pid_ = -1;
}

}  // namespace mivra::testing
