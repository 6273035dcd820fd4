/*
 * Runs the tinyproxy program as a child process for as long as a TinyProxy object lives. The
 * constructor makes a temporary directory, writes the configuration there, forks and waits until
 * the port answers; the destructor ends the child before removing the directory. A failed start
 * throws nothing, so running() has to be asked before url() is used.
 */
#pragma once
// A real forward proxy for the proxy path: tinyproxy on a free loopback port,
// with its own configuration and log file, stopped with the fixture.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mivra::testing {

inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class TinyProxy {
  public:
    TinyProxy() {
        char tmpl[] = "/tmp/mivra-tinyproxy-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        port_ = freeLoopbackPort();
        log_ = dir_ + "/tinyproxy.log";
        std::string conf = dir_ + "/tinyproxy.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the child reads it.
        std::ofstream(conf) << "Port " << port_ << "\n"
                            << "Listen 127.0.0.1\n"
                            << "Timeout 30\n"
                            << "LogFile \"" << log_ << "\"\n"
                            << "LogLevel Info\n"
                            << "MaxClients 20\n"
                            << "Allow 127.0.0.1\n"
                            << "DisableViaHeader No\n";
        // The -d below keeps tinyproxy in the foreground, so pid_ is the proxy itself and the
        // destructor's SIGTERM reaches it.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
            ::_exit(127);
        }
        // At most 500 pauses of 10 ms, about 5 seconds, which are used up in full if the program
        // can't be started.
        for (int i = 0; i < 500 && !canConnect(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~TinyProxy() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // With an error code remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // pid_ stays positive after the child has exited, so it is the connection that shows a live
    // proxy.
    bool running() const { return pid_ > 0 && canConnect(port_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Reads the file afresh on each call; while there is no log file the result is empty.
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string dir_;
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace mivra::testing
