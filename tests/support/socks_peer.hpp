/*
 * Plays the proxy end of the SOCKS handshake for a client under test. The constructor listens on a
 * port the kernel picks and starts an accept thread; each accepted connection gets a thread of its
 * own, where serve parses the request, dials the target, notes the request with record and then
 * copies bytes in relay until one side ends. The threads share stop_ and the two lists under mu_.
 * The destructor sets stop_ and joins every thread before it closes the listening socket.
 */
#pragma once
// A small SOCKS proxy on 127.0.0.1 for the proxy tests: versions 4, 4a and 5
// (CONNECT only, no authentication). It writes down every request it served
// ("socks5 domain localhost:8080", "socks4 ipv4 127.0.0.1:8080") and relays
// the bytes. It only ever connects to 127.0.0.1: any other target, or a name
// other than "localhost", is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivra::testing {

class SocksPeer {
  public:
    SocksPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // sin_port was left 0, so bind took a free port; getsockname reads back which one.
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 16);
        // Started in the body, once every member is built: the loop uses mu_ and conns_, which are
        // declared after acceptor_.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~SocksPeer() {
        stop_ = true;
        // The acceptor goes first because it alone adds to conns_; once it is joined, the list
        // can't grow.
        acceptor_.join();
        std::vector<std::thread> ts;
        {
            // Taken out under the lock but joined outside it: a connection thread may still need
            // mu_ in record, and joining it with the lock held would deadlock.
            std::lock_guard lock(mu_);
            ts.swap(conns_);
        }
        for (auto& t : ts) t.join();
        ::close(listen_);
    }

    // The threads capture this, so the object must stay where it was built.
    SocksPeer(const SocksPeer&) = delete;
    SocksPeer& operator=(const SocksPeer&) = delete;

    int port() const { return port_; }

    std::vector<std::string> served() const {
        std::lock_guard lock(mu_);
        return served_;
    }

  private:
    static bool readN(int fd, void* buf, std::size_t n) {
        auto* p = static_cast<unsigned char*>(buf);
        while (n > 0) {
            pollfd pfd{fd, POLLIN, 0};
            // The 5 seconds bound each wait for more bytes, not the whole read. A silent client
            // makes serve give up, so the destructor's join can take that long.
            if (::poll(&pfd, 1, 5000) <= 0) return false;
            ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    static bool writeAll(int fd, const void* buf, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(buf);
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would
            // end the whole test process.
            ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    static bool readString(int fd, std::string& out) {
        for (;;) {
            char c = 0;
            if (!readN(fd, &c, 1)) return false;
            if (c == 0) return true;
            // Up to 256 characters may come before the terminating zero; one more fails the
            // request.
            if (out.size() > 255) return false;
            out.push_back(c);
        }
    }

    // Connects to the loopback target, or returns -1.
    static int connectLoopback(const std::string& host, int port) {
        if (host != "127.0.0.1" && host != "localhost") return -1;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void acceptLoop() {
        while (!stop_) {
            pollfd pfd{listen_, POLLIN, 0};
            // The short timeout is what lets the loop see stop_ within about 50 ms when nobody
            // connects.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    }

    void serve(int c) {
        unsigned char ver = 0;
        if (!readN(c, &ver, 1)) return;
        std::string kind, host;
        int port = 0;
        if (ver == 4) {
            unsigned char hdr[7];
            // The seven bytes after the version are the command (1 is CONNECT), two of port and
            // four of address.
            if (!readN(c, hdr, sizeof hdr) || hdr[0] != 1) return;
            // High byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
            port = hdr[1] << 8 | hdr[2];
            std::string user;
            if (!readString(c, user)) return;
            if (hdr[3] == 0 && hdr[4] == 0 && hdr[5] == 0 && hdr[6] != 0) {
                kind = "socks4 domain";
                if (!readString(c, host)) return;
            } else {
                kind = "socks4 ipv4";
                char ip[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, hdr + 3, ip, sizeof ip);
                host = ip;
            }
            int t = connectLoopback(host, port);
            unsigned char reply[8] = {0, static_cast<unsigned char>(t >= 0 ? 0x5A : 0x5B)};
            // Recorded before the reply goes out, so a client that has its answer already finds
            // the entry in served(). Refused targets are recorded too.
            record(kind, host, port);
            if (!writeAll(c, reply, sizeof reply) || t < 0) return;
            relay(c, t);
            ::close(t);
            return;
        }
        if (ver != 5) return;
        unsigned char n = 0;
        if (!readN(c, &n, 1)) return;
        // The offered methods are read to get past them, so that the next read starts at the
        // request; the answer is method 0, no authentication, whatever they were.
        std::vector<unsigned char> methods(n);
        if (n > 0 && !readN(c, methods.data(), n)) return;
        const unsigned char choose[2] = {5, 0};
        if (!writeAll(c, choose, 2)) return;
        unsigned char req[4];
        if (!readN(c, req, 4) || req[0] != 5 || req[1] != 1) return;
        if (req[3] == 1) {
            unsigned char ip4[4];
            if (!readN(c, ip4, 4)) return;
            char ip[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, ip4, ip, sizeof ip);
            kind = "socks5 ipv4";
            host = ip;
        } else if (req[3] == 3) {
            unsigned char len = 0;
            if (!readN(c, &len, 1)) return;
            host.resize(len);
            if (len > 0 && !readN(c, host.data(), len)) return;
            kind = "socks5 domain";
        } else {
            unsigned char ip6[16];
            if (!readN(c, ip6, 16)) return;
            kind = "socks5 ipv6";
            // The address bytes are dropped and "::" stands in for any of them. connectLoopback
            // refuses it, and port 443 is recorded as "socks5 ipv6 :::443".
            host = "::";
        }
        unsigned char pb[2];
        if (!readN(c, pb, 2)) return;
        port = pb[0] << 8 | pb[1];
        int t = connectLoopback(host, port);
        record(kind, host, port);
        // Version, result, a reserved byte and address type 1; the six bytes left out are zero and
        // fill the IPv4 address and port. Every failure is reported as 5.
        const unsigned char reply[10] = {5, static_cast<unsigned char>(t >= 0 ? 0 : 5), 0, 1};
        if (!writeAll(c, reply, sizeof reply) || t < 0) return;
        relay(c, t);
        ::close(t);
    }

    void record(const std::string& kind, const std::string& host, int port) {
        std::lock_guard lock(mu_);
        served_.push_back(kind + " " + host + ":" + std::to_string(port));
    }

    void relay(int a, int b) {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            int r = ::poll(p, 2, 50);
            if (r < 0) return;
            for (int i = 0; i < 2; ++i) {
                // After a timeout both revents are 0, and the outer loop looks at stop_ again. A
                // hangup or error also sets revents, and the read below then ends the relay.
                if (p[i].revents == 0) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                // 1 - i is the other side: what comes from the client (0) goes to the target (1),
                // and back.
                if (!writeAll(p[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
            }
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Guards conns_ and served_; mutable so that the const served() can lock it.
    mutable std::mutex mu_;
    std::vector<std::thread> conns_;
    std::vector<std::string> served_;
};

}  // namespace mivra::testing
