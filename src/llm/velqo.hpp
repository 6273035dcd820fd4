#pragma once
// The Completer for the built-in Velqo grammar service. The service runs the
// prompts itself; this client sends the text and the mode and keeps the
// account's tokens alive: the access token lives in memory only, is renewed
// from the stored refresh token when needed, and a request refused for an
// expired token is repeated once after the renewal.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "llm/completer.hpp"
#include "llm/gate.hpp"
#include "llm/http.hpp"
#include "llm/retry_after.hpp"

namespace mivra::llm {

struct GrammarOptions {
    std::chrono::nanoseconds gateInterval = std::chrono::seconds(1);
    http::Limits http;
    // Time for the waits the service asks for (429 with Retry-After); the
    // steady clock when null.
    const base::Clock* clock = nullptr;
    // Where those waits are kept; the process's own book when null.
    RetryBook* retryBook = nullptr;
};

class GrammarClient : public Completer {
  public:
    GrammarClient(config::ConfigStore& store, std::string_view proxyURL, GrammarOptions opts = {});

    base::Result<std::string> Analyze(const base::Context& ctx, std::string_view text) override;
    base::Result<BothResult> Both(const base::Context& ctx, std::string_view text) override;

    // Makes sure an access token is at hand, renewing from the stored
    // refresh token when none is held.
    base::Status Warmup(const base::Context& ctx);
    std::string AccessToken();
    // Forgets the access token, the stored refresh token and the e-mail.
    void ClearLogin();

    // The steps below are exposed for tests.
    base::Result<std::string> run(const base::Context& ctx, std::string_view mode,
                                  std::string_view text);
    base::Result<std::string> doRun(const base::Context& ctx, std::string_view mode,
                                    std::string_view text);
    struct Exchange {
        std::string answer;
        bool repeat = false;
    };
    base::Result<Exchange> postGrammar(const base::Context& ctx, std::string_view mode,
                                       std::string_view text, std::string_view token);
    std::string currentToken();
    base::Status ensureToken(const base::Context& ctx);
    // Renewal after a refused exchange that used `token`; skipped when
    // another request already replaced that token.
    base::Status refreshFor(const base::Context& ctx, std::string_view token);
    void clearLoginState();

  private:
    // Caller holds mu_; the lock stays held through the network exchange so
    // that concurrent requests wait for one renewal instead of starting two.
    base::Status refreshLocked(const base::Context& ctx);
    std::string refreshToken() const;

    base::Instant now() const;
    RetryBook& book() const { return retryBook_ ? *retryBook_ : RetryBook::shared(); }

    config::ConfigStore& store_;
    const base::Clock* clock_;
    RetryBook* retryBook_;
    std::mutex mu_;
    std::string accessToken_;
    std::unique_ptr<http::HttpClient> hc_;
    std::unique_ptr<Gate> gate_;
};

std::shared_ptr<GrammarClient> NewGrammarClient(config::ConfigStore& store,
                                                std::string_view proxyURL,
                                                GrammarOptions opts = {});

// The text of a successful answer: for "both" the whole trimmed body, once
// it holds a non-empty "english" member (the correction parser reads it
// later); for the other modes the trimmed "text" member. An empty answer is
// "llm: 空响应", an undecodable one "llm: 解析响应失败: ...".
base::Result<std::string> decodeGrammarAnswer(std::string_view mode, std::string_view body);

// ErrRateLimited, wrapped with the service's retry delay when it gave one.
base::Error rateLimitErr(const http::Response& resp);

}  // namespace mivra::llm
