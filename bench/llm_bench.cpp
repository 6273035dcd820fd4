// What keeping the connection alive saves: one exchange on a client whose
// connection is already open, against one on a new client that must connect
// (and for TLS, handshake) first. Loopback servers, plain HTTP and TLS.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "llm/http.hpp"

using namespace mivra;
namespace http = mivra::llm::http;

namespace {

const char* kAnswer = R"({"choices":[{"message":{"content":"{\"english\":\"I went home.\"}"}}]})";

struct Served {
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
    int port = 0;
    std::string caFile;
    std::string scheme;

    ~Served() {
        if (svr) svr->stop();
        if (thread.joinable()) thread.join();
    }

    void start(std::unique_ptr<httplib::Server> s, std::string sch) {
        svr = std::move(s);
        scheme = std::move(sch);
        svr->Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kAnswer, "application/json");
        });
        svr->set_keep_alive_max_count(1000000);
        // Without it the server's split header/body writes meet delayed ACKs on a
        // kept-alive connection and every exchange waits ~40 ms.
        svr->set_tcp_nodelay(true);
        port = svr->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr->listen_after_bind(); });
        while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string url() const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    }
};

Served& plainServer() {
    static Served s;
    if (!s.svr) s.start(std::make_unique<httplib::Server>(), "http");
    return s;
}

// A self-signed certificate for 127.0.0.1, trusted by the client through its
// CA file, so that verification stays on.
Served& tlsServer() {
    static Served s;
    if (!s.svr) {
        auto dir = std::filesystem::temp_directory_path() / "mivra-bench-tls";
        std::filesystem::create_directories(dir);
        std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return s;
        s.caFile = cert;
        s.start(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https");
    }
    return s;
}

http::Request request(const Served& s) {
    return *http::newRequest("POST", s.url(), std::string(R"({"model":"m"})"));
}

void exchange(benchmark::State& state, http::HttpClient& hc, const http::Request& req) {
    auto resp = hc.send(base::Context::background(), req);
    if (!resp || resp->status != 200) state.SkipWithError("exchange failed");
}

void keepAlive(benchmark::State& state, Served& s) {
    if (!s.svr) return state.SkipWithError("no server");
    http::HttpClient hc;
    if (!s.caFile.empty()) hc.setCAFileForTesting(s.caFile);
    auto req = request(s);
    exchange(state, hc, req);  // opens the connection
    for (auto _ : state) exchange(state, hc, req);
}

void freshConnection(benchmark::State& state, Served& s) {
    if (!s.svr) return state.SkipWithError("no server");
    auto req = request(s);
    for (auto _ : state) {
        http::HttpClient hc;
        if (!s.caFile.empty()) hc.setCAFileForTesting(s.caFile);
        exchange(state, hc, req);
    }
}

void BM_HttpKeepAlive(benchmark::State& state) { keepAlive(state, plainServer()); }
void BM_HttpFreshConnection(benchmark::State& state) { freshConnection(state, plainServer()); }
void BM_TlsKeepAlive(benchmark::State& state) { keepAlive(state, tlsServer()); }
void BM_TlsFreshConnection(benchmark::State& state) { freshConnection(state, tlsServer()); }

}  // namespace

BENCHMARK(BM_HttpKeepAlive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpFreshConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsKeepAlive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsFreshConnection)->Unit(benchmark::kMicrosecond);
