/*
 * Runs the server on its own thread from construction to destruction. Each POST or GET goes
 * through one dispatcher, which first records the request and then looks up a handler by method
 * and path. Handlers can be added or replaced while the server runs, since the same mutex guards
 * the table and the log. Stalled answers wait on a separate mutex and flag, which the destructor
 * releases before it stops the server.
 */
#pragma once
// A real HTTP server on 127.0.0.1 for network tests: each test scripts the
// answers and reads back what was received (method, path, headers, body and
// the client's port, which tells connections apart).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivra::testing {

struct Received {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int remotePort = 0;

    // Names match without regard to case, as httplib::Headers compares them that way. An absent
    // header and an empty one both give "", so use hasHeader() to tell them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeServer() {
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            Handler h;
            {
                // The lock covers only the logging and the copy of the handler. Holding it during
                // the call would let one stalled handler block other requests as well as
                // received(), count() and on().
                std::lock_guard lock(mu_);
                received_.push_back(
                    Received{req.method, req.path, req.headers, req.body, req.remote_port});
                auto it = handlers_.find(req.method + " " + req.path);
                if (it != handlers_.end()) h = it->second;
            }
            if (h) {
                h(req, res);
            } else {
                res.status = 404;
                res.set_content("{}", "application/json");
            }
        };
        svr_.Post(".*", dispatch);
        svr_.Get(".*", dispatch);
        svr_.set_keep_alive_max_count(100);
        // The system picks a free port, so several servers can run at once.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeServer() {
        // Must come first: a handler still waiting in stall() would otherwise hold up the join.
        releaseStalls();
        svr_.stop();
        thread_.join();
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void on(const std::string& method, const std::string& path, Handler h) {
        std::lock_guard lock(mu_);
        // The key is "POST /a" for on("POST", "/a", h), matched exactly; a second call with the
        // same pair replaces the first.
        handlers_[method + " " + path] = std::move(h);
    }

    // Answers with a fixed status and JSON body.
    void reply(const std::string& method, const std::string& path, int status, std::string body,
               std::string contentType = "application/json") {
        // Captures by copy, because the handler runs after the parameters are gone.
        on(method, path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, contentType.c_str());
        });
    }

    // Holds the answer until the server is torn down or releaseStalls().
    void stall(const std::string& method, const std::string& path) {
        on(method, path, [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(stallMu_);
            // Gives up after 30 seconds and answers anyway, with "{}".
            stallCv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            res.set_content("{}", "application/json");
        });
    }

    void releaseStalls() {
        {
            std::lock_guard lock(stallMu_);
            released_ = true;
        }
        stallCv_.notify_all();
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return received_.size();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Handler> handlers_;
    std::vector<Received> received_;
    std::mutex stallMu_;
    std::condition_variable stallCv_;
    // Never reset, so any stall() reached after a release answers at once.
    bool released_ = false;
};

}  // namespace mivra::testing
