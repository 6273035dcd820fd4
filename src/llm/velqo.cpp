/*
 * Sends a text to the grammar service and returns its answer, renewing the sign-in along the way.
 * Both and Analyze go through run, which queues the job at the gate; doRun then picks a token and
 * calls postGrammar for up to two exchanges, and decodeGrammarAnswer extracts the result. The
 * access token is shared state guarded by mu_, while the refresh token and base URL are read from
 * the config store at each use. A wait requested by a 429 is kept in the retry book and checked
 * before the next send.
 */
#include "llm/velqo.hpp"

#include <charconv>

#include "llm/auth.hpp"
#include "llm/deepseek.hpp"
#include "llm/retry_after.hpp"
#include "llm/wire.hpp"

namespace mivra::llm {

using nlohmann::ordered_json;

// The store is held by reference and must outlive the client. An unusable proxy setting does not
// fail construction; the route carries the reason and each send reports it.
GrammarClient::GrammarClient(config::ConfigStore& store, std::string_view proxyURL,
                             GrammarOptions opts)
    : store_(store),
      clock_(opts.clock),
      retryBook_(opts.retryBook),
      hc_(std::make_unique<http::HttpClient>(http::Route::fromProxySetting(proxyURL), opts.http)),
      gate_(newGate(opts.gateInterval)) {}

base::Instant GrammarClient::now() const {
    return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

std::shared_ptr<GrammarClient> NewGrammarClient(config::ConfigStore& store,
                                                std::string_view proxyURL, GrammarOptions opts) {
    return std::make_shared<GrammarClient>(store, proxyURL, opts);
}

base::Result<BothResult> GrammarClient::Both(const base::Context& ctx, std::string_view text) {
    auto answer = run(ctx, "both", text);
    if (!answer) return base::fail(answer.error());
    return parseBothJSON(*answer);
}

base::Result<std::string> GrammarClient::Analyze(const base::Context& ctx, std::string_view text) {
    return run(ctx, "analyze", text);
}

base::Result<std::string> GrammarClient::run(const base::Context& ctx, std::string_view mode,
                                             std::string_view text) {
    // The gate's result type carries the answer in its first slot and a failure in `err`, so
    // doRun's Result is unpacked here and rebuilt below.
    auto r = gate_->submit(ctx, [&](const base::Context& c) {
        auto out = doRun(c, mode, text);
        if (!out) return GateResult{{}, {}, out.error()};
        return GateResult{std::move(*out), {}, std::nullopt};
    });
    if (r.err) return base::fail(*r.err);
    return std::move(r.a);
}

base::Result<std::string> GrammarClient::doRun(const base::Context& ctx, std::string_view mode,
                                               std::string_view text) {
    // Example: the first exchange uses T1, is refused as expired and renews to T2; the second
    // reads T2 afresh and sends again. Any other failure leaves the loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string token = currentToken();
        // With neither an access token nor a refresh token the request still goes out, without an
        // Authorization header, and the service decides.
        if (token.empty() && !refreshToken().empty()) {
            if (auto ok = ensureToken(ctx); !ok) return base::fail(ok.error());
            token = currentToken();
        }
        auto ex = postGrammar(ctx, mode, text, token);
        if (!ex) return base::fail(ex.error());
        if (!ex->repeat) return std::move(ex->answer);
    }
    // Refused as expired again right after a successful renewal: the sign-in
    // cannot be trusted, and a third attempt would only repeat the loop.
    return base::fail(ErrLoginExpired());
}

base::Result<GrammarClient::Exchange> GrammarClient::postGrammar(const base::Context& ctx,
                                                                 std::string_view mode,
                                                                 std::string_view text,
                                                                 std::string_view token) {
    ordered_json body;
    body["text"] = std::string(text);
    // The trimmed URL is also the retry book's key, so the check below and the hold recorded on a
    // 429 must use this same string.
    const std::string baseURL =
        trimTrailingSlashes(store_.read([](const config::Config& c) { return c.BaseURL; }));
    // Checked before anything is built or sent, so a held provider costs no network traffic. This
    // runs on the repeat as well.
    if (auto left = book().remaining(baseURL, now()); left.count() > 0)
        return base::fail(stillRateLimited(left));
    auto req =
        http::newRequest("POST", baseURL + "/grammar/" + std::string(mode), encodeJSON(body));
    if (!req) return base::fail(req.error());
    req->headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req->headers.emplace_back("Authorization", "Bearer " + std::string(token));
    req->headers.emplace_back("X-Request-Id", newRequestID());
    req->headers.emplace_back("X-Device-Id", EnsureDeviceID(store_));

    auto resp = hc_->send(ctx, *req);
    if (!resp) return base::fail(base::Error::wrap("llm: 请求失败: ", resp.error()));

    switch (resp->status) {
        case 200: {
            auto answer = decodeGrammarAnswer(mode, resp->body);
            if (!answer) return base::fail(answer.error());
            return Exchange{std::move(*answer), false};
        }
        case 401: {
            // Only this code leads to a renewal and a repeat. Any other 401 drops the login, since
            // a new access token is not expected to help.
            if (decodeAPIError(resp->body).code == "AUTH_002") {
                // The token that was actually sent is passed on, so that refreshFor can tell
                // whether another request has replaced it meanwhile.
                if (auto ok = refreshFor(ctx, token); !ok) return base::fail(ok.error());
                return Exchange{{}, true};
            }
            clearLoginState();
            return base::fail(ErrLoginExpired());
        }
        case 402:
            return base::fail(ErrInsufficientBalance());
        case 429:
            return base::fail(rateLimited(*resp, baseURL, book(), now()));
        default: {
            auto e = decodeAPIError(resp->body);
            // A body without a usable message falls back to the HTTP status text, so the error
            // still says something.
            std::string msg = e.message.empty() ? resp->statusText : e.message;
            return base::fail("llm: 服务错误(" + std::to_string(resp->status) + " " + e.code +
                              "): " + msg);
        }
    }
}

std::string GrammarClient::currentToken() {
    // Waits while a renewal is running, because that holds mu_ through its network exchange; the
    // caller then gets the new token.
    std::lock_guard lock(mu_);
    return accessToken_;
}

std::string GrammarClient::AccessToken() { return currentToken(); }

std::string GrammarClient::refreshToken() const {
    return store_.read([](const config::Config& c) { return c.VelqoRefreshToken; });
}

base::Status GrammarClient::ensureToken(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    // Tested again under the lock: another thread may have finished a renewal since the caller saw
    // an empty token.
    if (!accessToken_.empty()) return {};
    if (!refreshToken().empty()) return refreshLocked(ctx);
    return base::fail(ErrLoginExpired());
}

base::Status GrammarClient::Warmup(const base::Context& ctx) { return ensureToken(ctx); }

base::Status GrammarClient::refreshFor(const base::Context& ctx, std::string_view token) {
    std::lock_guard lock(mu_);
    // Example: A and B both sent T1. A renews to T2; B then finds T2 held, returns success and
    // repeats with T2 without spending the refresh token again. An empty held token still leads to
    // a renewal.
    if (!accessToken_.empty() && accessToken_ != token) return {};
    return refreshLocked(ctx);
}

base::Status GrammarClient::refreshLocked(const base::Context& ctx) {
    // Both values come from one read, so the token is paired with the URL configured at that same
    // moment.
    auto [baseURL, stored] = store_.read([](const config::Config& c) {
        return std::pair{c.BaseURL, c.VelqoRefreshToken};
    });
    auto pair = Refresh(ctx, baseURL, stored);
    if (!pair) {
        // Only a definite refusal signs the user out. A timeout or other failure keeps the stored
        // refresh token, so a later request can try again.
        if (base::is(pair.error(), ErrLoginExpired())) {
            accessToken_.clear();
            // The e-mail stays for the sign-in form.
            (void)store_.update([](config::Config& c) { c.VelqoRefreshToken.clear(); });
            return base::fail(ErrLoginExpired());
        }
        return base::fail(pair.error());
    }
    accessToken_ = std::move(pair->accessToken);
    // An answer without a new refresh token leaves the stored one in use; overwriting it with an
    // empty string would end the login.
    if (!pair->refreshToken.empty()) {
        (void)store_.update([&](config::Config& c) { c.VelqoRefreshToken = pair->refreshToken; });
    }
    return {};
}

// Takes mu_ itself, and the mutex is not recursive, so it must not be called from refreshLocked or
// other code holding the lock. Unlike ClearLogin it keeps the e-mail.
void GrammarClient::clearLoginState() {
    std::lock_guard lock(mu_);
    accessToken_.clear();
    if (!refreshToken().empty()) {
        (void)store_.update([](config::Config& c) { c.VelqoRefreshToken.clear(); });
    }
}

void GrammarClient::ClearLogin() {
    std::lock_guard lock(mu_);
    accessToken_.clear();
    (void)store_.update([](config::Config& c) {
        c.VelqoRefreshToken.clear();
        c.VelqoEmail.clear();
    });
}

base::Result<std::string> decodeGrammarAnswer(std::string_view mode, std::string_view body) {
    auto doc = parseJSON(body);
    if (mode == "both") {
        // A JSON null passes here but leaves `english` empty, so it ends in the same error as a
        // body that does not parse.
        if (!doc || !(doc->is_object() || doc->is_null())) {
            return base::fail("llm: 空响应");
        }
        std::string english;
        if (doc->is_object()) {
            auto en = textMember(*doc, "english", "english");
            if (!en) return base::fail("llm: 空响应");
            english = std::move(*en);
        }
        if (trimSpace(english).empty()) return base::fail("llm: 空响应");
        return std::string(trimSpace(body));
    }
    if (!doc) return base::fail(base::Error::wrap("llm: 解析响应失败: ", doc.error()));
    std::string out;
    // A missing or null "text" gives an empty string and is reported below as an empty answer; a
    // wrong type, such as a number, is a parse error.
    if (doc->is_object()) {
        auto t = textMember(*doc, "text", "text");
        if (!t) return base::fail(base::Error::wrap("llm: 解析响应失败: ", t.error()));
        out = std::move(*t);
    } else if (!doc->is_null()) {
        return base::fail(
            base::Error::wrap("llm: 解析响应失败: ",
                              base::Error("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                                          " into value of type analyzeAnswer")));
    }
    auto trimmed = trimSpace(out);
    if (trimmed.empty()) return base::fail("llm: 空响应");
    return std::string(trimmed);
}

base::Error rateLimitErr(const http::Response& resp) {
    std::string v = resp.header("Retry-After");
    if (v.empty()) return ErrRateLimited();
    long long n = 0;
    const char* first = v.data();
    const char* last = v.data() + v.size();
    // from_chars does not accept a leading plus, so it is skipped: "+30" reads as 30. Reading
    // *first is valid because `v` is not empty here.
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, n);
    // The whole value must be a number to get the "s" suffix; a date stops from_chars early and is
    // quoted unchanged below.
    if (ec == std::errc() && ptr == last && first != last) {
        return base::Error::wrapping(
            ErrRateLimited().message() + " (retry_after=" + std::to_string(n) + "s)",
            ErrRateLimited());
    }
    return base::Error::wrapping(ErrRateLimited().message() + " (retry_after=" + v + ")",
                                 ErrRateLimited());
}

}  // namespace mivra::llm
