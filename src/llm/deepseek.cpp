/*
 * Turns a sentence into one chat-completions exchange and the reply into text or a pair of
 * sentences. Both and Analyze pick a prompt and a token limit, then go through complete, which
 * checks the settings and any pending provider wait before it queues a job in the gate. The gate's
 * worker runs doComplete, which builds the body, checks the wait again, sends, and sorts the
 * answer by status. Both checks and the recording of a 429 use the trimmed base URL as key and the
 * same clock.
 */
#include "llm/deepseek.hpp"

#include "base/utf.hpp"
#include "config/config.hpp"
#include "llm/retry_after.hpp"
#include "llm/wire.hpp"

namespace mivra::llm {

using nlohmann::json;
using nlohmann::ordered_json;

// Asks for a bare JSON object because Both hands the whole answer to parseBothJSON.
const std::string_view kCorrectionPrompt =
    "You are a bilingual writing assistant. The user gives a sentence in English or Chinese.\n"
    "- If the input is English: correct its grammar, spelling and punctuation, then translate the "
    "corrected sentence into natural Chinese.\n"
    "- If the input is Chinese: translate it into natural English.\n"
    "Output ONLY a JSON object with two fields, no markdown, no commentary:\n"
    "{\"english\": \"<corrected English sentence, or the English translation for Chinese "
    "input>\", \"chinese\": \"<natural Chinese translation of the English input, or the original "
    "Chinese input unchanged>\"}";

const std::string_view kAnalysisPrompt =
    "你是一名英语老师。如果用户的句子有语法错误，用一句简短的话指出，然后给出自然地道的版本，"
    "再简要解释关键语法点（简洁）。\n\n"
    "重点关注动词：检查谓语动词的形式——原形、-ing、-ed——以及它的时态。说明正确形式及其原因。\n\n"
    "只输出这三个部分。 ";

std::string trimTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

namespace {

// Trimming lets doComplete append "/chat/completions" without a double slash, and gives spellings
// that differ only in trailing slashes one entry in the retry book.
std::string defaultBaseURL(std::string baseURL) {
    if (baseURL.empty()) baseURL = config::Providers().at(1).BaseURL;
    return trimTrailingSlashes(baseURL);
}

}  // namespace

// The clock and retry book are borrowed and must outlive the client. Members are initialised in
// their declared order, and gate_ comes last so that it is destroyed first: its destructor can
// then join a worker while hc_ and the texts that doComplete reads still exist.
Client::Client(std::string apiKey, std::string baseURL, std::string model,
               std::string_view proxyURL, ClientOptions opts)
    : apiKey_(std::move(apiKey)),
      baseURL_(defaultBaseURL(std::move(baseURL))),
      model_(model.empty() ? std::string("deepseek-flash") : std::move(model)),
      clock_(opts.clock),
      retryBook_(opts.retryBook),
      hc_(std::make_unique<http::HttpClient>(http::Route::fromProxySetting(proxyURL), opts.http)),
      gate_(newGate(opts.gateInterval)) {}

std::shared_ptr<Client> New(std::string apiKey, std::string baseURL, std::string model,
                            std::string_view proxyURL, ClientOptions opts) {
    return std::make_shared<Client>(std::move(apiKey), std::move(baseURL), std::move(model),
                                    proxyURL, opts);
}

base::Result<BothResult> Client::Both(const base::Context& ctx, std::string_view text) {
    auto answer = complete(ctx, kCorrectionPrompt, text, kBothMaxTokens);
    if (!answer) return base::fail(answer.error());
    return parseBothJSON(*answer);
}

base::Result<std::string> Client::Analyze(const base::Context& ctx, std::string_view text) {
    return complete(ctx, kAnalysisPrompt, text, kAnalyzeMaxTokens);
}

// The checks run before submit, so a call that cannot succeed neither takes the waiting slot nor
// withdraws a request already in it.
base::Result<std::string> Client::complete(const base::Context& ctx, std::string_view prompt,
                                           std::string_view text, int maxTokens) {
    if (apiKey_.empty()) return base::fail(ErrNoAPIKey());
    if (!config::IsHTTPURL(baseURL_)) {
        return base::fail(base::Error::wrapping(
            ErrBadBaseURL().message() + ": " + base::quote(baseURL_), ErrBadBaseURL()));
    }
    if (auto left = book().remaining(baseURL_, now()); left.count() > 0)
        return base::fail(stillRateLimited(left));
    // The gate outlives neither this call nor the caller's texts: submit
    // blocks until the job has run or been withdrawn.
    auto r = gate_->submit(ctx, [&](const base::Context& c) {
        auto out = doComplete(c, prompt, text, maxTokens);
        // The job reports failure through err and its text through a; b stays empty here.
        if (!out) return GateResult{{}, {}, out.error()};
        return GateResult{std::move(*out), {}, std::nullopt};
    });
    if (r.err) return base::fail(*r.err);
    return std::move(r.a);
}

// ordered_json keeps the members in the order they are assigned. A maxTokens of 0 leaves
// "max_tokens" out of the body instead of sending a zero.
std::string chatRequestBody(std::string_view model, std::string_view prompt, std::string_view text,
                            int maxTokens) {
    ordered_json body;
    body["model"] = std::string(model);
    body["messages"] =
        ordered_json::array({ordered_json{{"role", "system"}, {"content", std::string(prompt)}},
                             ordered_json{{"role", "user"}, {"content", std::string(text)}}});
    body["temperature"] = 0.1;
    body["stream"] = false;
    body["thinking"] = ordered_json{{"type", "disabled"}};
    if (maxTokens != 0) body["max_tokens"] = maxTokens;
    body["reasoning_effort"] = "minimal";
    return encodeJSON(body);
}

base::Result<std::string> Client::doComplete(const base::Context& ctx, std::string_view prompt,
                                             std::string_view text, int maxTokens) {
    auto req = http::newRequest("POST", baseURL_ + "/chat/completions",
                                chatRequestBody(model_, prompt, text, maxTokens));
    if (!req) return base::fail(req.error());
    req->headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}};
    // A wait asked for while this request stood in the gate holds it too.
    if (auto left = book().remaining(baseURL_, now()); left.count() > 0)
        return base::fail(stillRateLimited(left));
    auto resp = hc_->send(ctx, *req);
    if (!resp) return base::fail(base::Error::wrap("llm: 请求失败: ", resp.error()));
    // Comes before decoding, so that a 429 reaches rateLimited with the whole response, the book
    // and the current time, whatever its body holds.
    if (resp->status == 429) return base::fail(rateLimited(*resp, baseURL_, book(), now()));
    // Decoded before the 401 and 403 test because that branch reuses the decoder's error message.
    // If decoding succeeded despite a 401, the text is "llm: 服务错误(401)"; either way the result is
    // a failure.
    auto answer = decodeChatAnswer(resp->status, resp->body);
    if (resp->status == 401 || resp->status == 403) {
        // The service's own words when it gave some; the key is what to mend.
        std::string text = answer ? "llm: 服务错误(" + std::to_string(resp->status) + ")"
                                  : answer.error().message();
        return base::fail(base::Error::wrapping(std::move(text), ErrKeyRejected()));
    }
    return answer;
}

// The value is compared with waits kept in the book, so one book needs clients that share a time
// base.
base::Instant Client::now() const {
    return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

}  // namespace mivra::llm
