#pragma once
// The one HTTP client of the model package: one exchange at a time per
// HttpClient, the connection kept alive between exchanges, an overall time
// limit, a cap on the answer body, cancellation through a Context, and an
// optional per-client proxy. TLS certificates are always verified.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mivra::llm::http {

struct Limits {
    // Covers connecting, sending, waiting and reading the body.
    std::chrono::milliseconds timeout{15000};
    // A longer answer is cut here and the transfer stopped.
    std::size_t maxBody = 1048576;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // "GET", "POST"
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

struct Response {
    int status = 0;
    // Status code and reason phrase, "503 Service Unavailable"; the standard
    // phrase stands in when the answer carries none (HTTP/2).
    std::string statusText;
    Headers headers;
    std::string body;
    bool truncated = false;

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

// Builds a request after checking that `url` is an absolute http(s) URL; the
// error is the parser's, for the caller to return unchanged.
base::Result<Request> newRequest(std::string method, std::string url,
                                 std::optional<std::string> body = std::nullopt);

// The proxy setting as the URL libcurl is given, or why it cannot be used:
// it needs a scheme libcurl can proxy through (http, https, socks4, socks4a,
// socks5, socks5h) and a host.
base::Result<std::string> parseProxyURL(std::string_view text);

// What every request of a client whose proxy setting cannot be used fails
// with (wrapped, with the reason).
const base::Error& ErrUnusableProxy();

// The standard reason phrase of a status code, or empty.
std::string_view reasonPhrase(int status);

// How a client reaches the network.
struct Route {
    // nullopt: the system defaults (proxy environment variables apply).
    // A value: every request goes through that proxy, or directly when the
    // value is empty.
    std::optional<std::string> proxy;
    // Set when the user's proxy setting cannot be used. Every request then
    // fails with this reason: the user chose a proxy, so going direct would
    // send their text past it.
    std::optional<std::string> unusable;

    static Route systemDefault() { return Route{}; }
    // The per-client proxy setting: empty text keeps the defaults, a text that
    // cannot be used as a proxy makes every request fail.
    static Route fromProxySetting(std::string_view proxyURL);
};

class HttpClient {
  public:
    explicit HttpClient(Route route = Route::systemDefault(), Limits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange. Errors are transport failures (refused, timed out,
    // cancelled, proxy failure); a cancelled or expired `ctx` ends the
    // transfer within a few tens of milliseconds and its error is wrapped.
    // Exchanges on one client are serialised.
    base::Result<Response> send(const base::Context& ctx, const Request& req);

    const Limits& limits() const { return limits_; }

    // Extra trusted certificates (PEM file) for loopback TLS in tests and
    // benchmarks; verification itself stays on.
    void setCAFileForTesting(std::string path);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Limits limits_;
};

}  // namespace mivra::llm::http
