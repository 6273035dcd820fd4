#include "llm/deepseek.hpp"

#include "config/config.hpp"
#include "llm/wire.hpp"

namespace mivra::llm {

using nlohmann::json;
using nlohmann::ordered_json;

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

std::string defaultBaseURL(std::string baseURL) {
    if (baseURL.empty()) baseURL = config::Providers().at(1).BaseURL;
    return trimTrailingSlashes(baseURL);
}

// Decodes the members the client reads, with a typed decoder's strictness.
base::Status checkChoices(const json& choices, std::string& firstContent) {
    if (choices.is_null()) return {};
    if (!choices.is_array()) {
        return base::fail("json: cannot unmarshal " + std::string(jsonKind(choices)) +
                          " into field chatResponse.choices of type []choice");
    }
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const json& c = choices[i];
        if (c.is_null()) continue;
        if (!c.is_object()) {
            return base::fail("json: cannot unmarshal " + std::string(jsonKind(c)) +
                              " into field chatResponse.choices of type choice");
        }
        auto m = c.find("message");
        if (m == c.end() || m->is_null()) continue;
        if (!m->is_object()) {
            return base::fail("json: cannot unmarshal " + std::string(jsonKind(*m)) +
                              " into field choice.message of type chatMessage");
        }
        auto role = textMember(*m, "role", "chatMessage.role");
        if (!role) return base::fail(role.error());
        auto content = textMember(*m, "content", "chatMessage.content");
        if (!content) return base::fail(content.error());
        if (i == 0) firstContent = std::move(*content);
    }
    return {};
}

std::string_view trimQuotes(std::string_view s) {
    auto isQuote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Client::Client(std::string apiKey, std::string baseURL, std::string model,
               std::string_view proxyURL, ClientOptions opts)
    : apiKey_(std::move(apiKey)),
      baseURL_(defaultBaseURL(std::move(baseURL))),
      model_(model.empty() ? std::string("deepseek-flash") : std::move(model)),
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

base::Result<std::string> Client::complete(const base::Context& ctx, std::string_view prompt,
                                           std::string_view text, int maxTokens) {
    if (apiKey_.empty()) return base::fail("llm: api_key 未配置");
    // The gate outlives neither this call nor the caller's texts: submit
    // blocks until the job has run or been withdrawn.
    auto r = gate_->submit(ctx, [&](const base::Context& c) {
        auto out = doComplete(c, prompt, text, maxTokens);
        if (!out) return GateResult{{}, {}, out.error()};
        return GateResult{std::move(*out), {}, std::nullopt};
    });
    if (r.err) return base::fail(*r.err);
    return std::move(r.a);
}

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
    auto resp = hc_->send(ctx, *req);
    if (!resp) return base::fail(base::Error::wrap("llm: 请求失败: ", resp.error()));
    return decodeChatAnswer(resp->status, resp->body);
}

base::Result<std::string> decodeChatAnswer(int status, std::string_view body) {
    auto decodeFail = [status](const base::Error& cause) {
        return base::fail(
            base::Error::wrap("llm: 解析响应失败(" + std::to_string(status) + "): ", cause));
    };
    auto doc = parseJSON(body);
    if (!doc) return decodeFail(doc.error());
    if (!doc->is_object() && !doc->is_null()) {
        return decodeFail(base::Error("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                                      " into value of type chatResponse"));
    }
    std::string content;
    std::optional<std::string> serviceError;
    if (doc->is_object()) {
        if (auto c = doc->find("choices"); c != doc->end()) {
            if (auto ok = checkChoices(*c, content); !ok) return decodeFail(ok.error());
        }
        if (auto e = doc->find("error"); e != doc->end() && !e->is_null()) {
            if (!e->is_object()) {
                return decodeFail(base::Error("json: cannot unmarshal " +
                                              std::string(jsonKind(*e)) +
                                              " into field chatResponse.error of type apiError"));
            }
            auto msg = textMember(*e, "message", "apiError.message");
            if (!msg) return decodeFail(msg.error());
            serviceError = std::move(*msg);
        }
    }
    if (serviceError) return base::fail("llm: 服务错误: " + *serviceError);
    if (!content.empty()) {
        return std::string(trimQuotes(trimSpace(content)));
    }
    return base::fail("llm: 空响应");
}

base::Result<BothResult> parseBothJSON(std::string_view answer) {
    std::string_view s = trimSpace(answer);
    if (s.size() >= 3 && s.starts_with("```")) {
        if (auto nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
        if (auto fence = s.rfind("```"); fence != std::string_view::npos) s = s.substr(0, fence);
        s = trimSpace(s);
    }
    auto open = s.find('{');
    auto close = s.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
        return base::fail("llm: 合并响应非 JSON");
    }
    auto decodeFail = [](const base::Error& cause) {
        return base::fail(base::Error::wrap("llm: 合并响应解析失败: ", cause));
    };
    auto doc = parseJSON(s.substr(open, close - open + 1));
    if (!doc) return decodeFail(doc.error());
    if (!doc->is_object()) {
        return decodeFail(base::Error("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                                      " into value of type bothAnswer"));
    }
    auto en = textMember(*doc, "english", "bothAnswer.english");
    if (!en) return decodeFail(en.error());
    auto zh = textMember(*doc, "chinese", "bothAnswer.chinese");
    if (!zh) return decodeFail(zh.error());
    BothResult out{std::string(trimSpace(*en)), std::string(trimSpace(*zh))};
    if (out.english.empty()) return base::fail("llm: 合并响应缺少英文");
    return out;
}

}  // namespace mivra::llm
