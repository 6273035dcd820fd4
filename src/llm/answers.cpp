// Reading model answers: the chat-completions body and the correction object
// inside it. Kept apart from the network code so that it can be fuzzed alone.
#include "llm/answers.hpp"

#include "llm/wire.hpp"

namespace mivra::llm {

using nlohmann::json;

namespace {

// Decodes the members the client reads, with a typed decoder's strictness.
base::Status checkChoices(const json& choices, std::string& firstContent) {
    // A null list reads like a missing one: firstContent stays untouched and no error is raised,
    // so decodeChatAnswer moves on to its service-error and empty-response tests.
    if (choices.is_null()) return {};
    if (!choices.is_array()) {
        return base::fail("json: cannot unmarshal " + std::string(jsonKind(choices)) +
                          " into field chatResponse.choices of type []choice");
    }
    // The loop goes through the whole list although just the first content is kept, because a
    // wrong type in a later choice must also fail the body.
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
        // Tied to index 0, not to the first usable choice: when choice 0 is null or has no
        // message, the content stays empty even if choice 1 holds text.
        if (i == 0) firstContent = std::move(*content);
    }
    return {};
}

// Strips each end on its own, without pairing the marks, so nested quotes go in one call: "'Hi'"
// becomes Hi. The result is a view into `s` and must not outlive its buffer.
std::string_view trimQuotes(std::string_view s) {
    auto isQuote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

base::Result<std::string> decodeChatAnswer(int status, std::string_view body) {
    auto decodeFail = [status](const base::Error& cause) {
        return base::fail(
            base::Error::wrap("llm: 解析响应失败(" + std::to_string(status) + "): ", cause));
    };
    // The status serves just to label decoding errors. Success or failure is decided by the body,
    // so a caller cannot rely on this function to turn down an error status as such.
    auto doc = parseJSON(body);
    if (!doc) return decodeFail(doc.error());
    if (!doc->is_object() && !doc->is_null()) {
        return decodeFail(base::Error("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                                      " into value of type chatResponse"));
    }
    std::string content;
    // Optional rather than a plain string, so that an error object with an empty message still
    // counts as a service error.
    std::optional<std::string> serviceError;
    if (doc->is_object()) {
        // Choices are decoded before the error member, so a body with both a malformed choice and
        // a service error reports the decoding failure.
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
    // Tested before the content: a body that carries both an error and an answer is a failure.
    if (serviceError) return base::fail("llm: 服务错误: " + *serviceError);
    if (!content.empty()) {
        // White space goes first, since trimQuotes stops at the first character that is not a
        // quote. Spaces inside the quotes are kept.
        return std::string(trimQuotes(trimSpace(content)));
    }
    return base::fail("llm: 空响应");
}

bool outgrows(std::string_view source, std::string_view answer) {
    // The constant part leaves room for short sources: 10 bytes allow an answer of up to 240, and
    // an empty source up to 200. Exactly the limit still passes.
    return answer.size() > 4 * source.size() + 200;
}

base::Result<BothResult> parseBothJSON(std::string_view answer) {
    std::string_view s = trimSpace(answer);
    if (s.size() >= 3 && s.starts_with("```")) {
        // Dropping everything through the first line feed removes the opening fence together with
        // a language tag such as json. The closing fence is searched for afterwards, so the
        // opening one is not mistaken for it.
        if (auto nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
        if (auto fence = s.rfind("```"); fence != std::string_view::npos) s = s.substr(0, fence);
        s = trimSpace(s);
    }
    // The slice runs from the first opening brace to the last closing one, which keeps nested
    // objects whole. In Here: {"english":"Hi"} ok, open is 6 and close is 21, so 16 characters
    // reach the parser. The order test also turns down text such as } {.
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
    // Trimmed before the test below, so English made of white space alone counts as missing.
    // Chinese has no such test and may come back empty.
    BothResult out{std::string(trimSpace(*en)), std::string(trimSpace(*zh))};
    if (out.english.empty()) return base::fail("llm: 合并响应缺少英文");
    return out;
}

}  // namespace mivra::llm
