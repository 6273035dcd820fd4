#pragma once
// The Completer served by any OpenAI-compatible chat-completions endpoint.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "llm/answers.hpp"
#include "llm/completer.hpp"
#include "llm/gate.hpp"
#include "llm/http.hpp"
#include "llm/retry_after.hpp"

namespace mivra::llm {

// The system messages of Both and Analyze.
extern const std::string_view kCorrectionPrompt;
extern const std::string_view kAnalysisPrompt;

inline constexpr int kBothMaxTokens = 768;
inline constexpr int kAnalyzeMaxTokens = 512;

// The limits a client runs with; tests shorten them.
struct ClientOptions {
    std::chrono::nanoseconds gateInterval = std::chrono::seconds(1);
    http::Limits http;
    // Time for the waits a provider asks for (429 with Retry-After); the
    // steady clock when null.
    const base::Clock* clock = nullptr;
    // Where those waits are kept; the process's own book when null.
    RetryBook* retryBook = nullptr;
};

class Client : public Completer {
  public:
    Client(std::string apiKey, std::string baseURL, std::string model, std::string_view proxyURL,
           ClientOptions opts = {});

    base::Result<std::string> Analyze(const base::Context& ctx, std::string_view text) override;
    base::Result<BothResult> Both(const base::Context& ctx, std::string_view text) override;

    const std::string& baseURL() const { return baseURL_; }
    const std::string& model() const { return model_; }

    // Through the gate; fails at once without an API key.
    base::Result<std::string> complete(const base::Context& ctx, std::string_view prompt,
                                       std::string_view text, int maxTokens);
    // One exchange.
    base::Result<std::string> doComplete(const base::Context& ctx, std::string_view prompt,
                                         std::string_view text, int maxTokens);

  private:
    base::Instant now() const;
    RetryBook& book() const { return retryBook_ ? *retryBook_ : RetryBook::shared(); }

    const std::string apiKey_;
    const std::string baseURL_;
    const std::string model_;
    const base::Clock* clock_;
    RetryBook* retryBook_;
    std::unique_ptr<http::HttpClient> hc_;
    std::unique_ptr<Gate> gate_;
};

std::shared_ptr<Client> New(std::string apiKey, std::string baseURL, std::string model,
                            std::string_view proxyURL, ClientOptions opts = {});

// The JSON body of one chat-completions request.
std::string chatRequestBody(std::string_view model, std::string_view prompt, std::string_view text,
                            int maxTokens);

// Every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view url);

}  // namespace mivra::llm
