/*
 * Talks to the account service over HTTP to sign in, renew tokens, sign out and read a balance,
 * and makes the identifiers that go with those calls. The four calls share request, which sends
 * the JSON and hands back whatever status and body arrive; the caller then chooses by status
 * between decoding a result and building an error. Tokens pass through as arguments and results
 * and are not kept here. The device identifier is the one value that persists, in the config
 * store, and it should be obtained before Login, which takes it as an argument.
 */
#include "llm/auth.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <mutex>

#include "llm/completer.hpp"
#include "llm/deepseek.hpp"
#include "llm/wire.hpp"
#include "platform/os.hpp"

namespace mivra::llm {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Wall-clock time, used where the random generator fails. It can repeat or step back when the
// clock is set, so it must not be used to measure durations.
long long nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// RAND_bytes reports success with exactly 1. On any other result the buffer must not be used,
// which is why both callers have a fallback.
bool secureRandom(unsigned char* buf, int n) { return RAND_bytes(buf, n) == 1; }

// High nibble first, so byte 0x4b gives 4b. newRequestID depends on this order for the bits it
// sets to show up in the leading digit of a group.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0f];
    }
    return out;
}

std::string errDetail(const APIError& e) { return "(" + e.code + "): " + e.message; }

}  // namespace

// Fails just when the request cannot be built or no response is obtained. A 401 or 500 is a
// successful result here, so each caller must test the status before it decodes the body.
base::Result<AccountResponse> request(const base::Context& ctx, std::string_view baseURL,
                                      std::string_view method, std::string_view path,
                                      const std::optional<ordered_json>& body,
                                      std::string_view token, const http::Limits& limits) {
    std::optional<std::string> payload;
    // Without a body no payload is sent at all, as for Balance. That differs from an empty object,
    // which Logout sends as {}.
    if (body) payload = encodeJSON(*body);
    // The paths passed in begin with a slash, so those at the end of the base URL are removed to
    // avoid a double one.
    auto req = http::newRequest(
        std::string(method), trimTrailingSlashes(baseURL) + std::string(path), std::move(payload));
    if (!req) return base::fail(req.error());
    req->headers = {{"Content-Type", "application/json"}, {"X-Request-Id", newRequestID()}};
    // An empty token means an unauthenticated call: Login and Refresh pass none, and the header is
    // then left out rather than sent with a blank value.
    if (!token.empty()) req->headers.emplace_back("Authorization", "Bearer " + std::string(token));
    http::HttpClient hc(http::Route::systemDefault(), limits);
    auto resp = hc.send(ctx, *req);
    if (!resp) return base::fail(base::Error::wrap("llm: 请求失败: ", resp.error()));
    return AccountResponse{resp->status, std::move(resp->body)};
}

// Runs on paths that have already failed, so it reports no error of its own: a body it cannot read
// gives an empty code and message, and errDetail then yields "(): ".
APIError decodeAPIError(std::string_view body) {
    auto doc = parseJSON(body);
    if (!doc || !doc->is_object()) return {};
    auto e = doc->find("error");
    if (e == doc->end() || e->is_null()) return {};
    if (!e->is_object()) return {};
    auto code = textMember(*e, "code", "code");
    auto message = textMember(*e, "message", "message");
    // A typed decoder fails as a whole on a wrong member type.
    if (!code || !message) return {};
    return APIError{std::move(*code), std::move(*message)};
}

base::Result<TokenPair> decodeTokens(std::string_view body) {
    auto doc = parseJSON(body);
    if (!doc) return base::fail(doc.error());
    // A null document decodes to a pair of empty tokens and counts as success, so a caller that
    // needs a token has to check for an empty one.
    if (doc->is_null()) return TokenPair{};
    if (!doc->is_object()) {
        return base::fail("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                          " into value of type tokenPair");
    }
    auto access = textMember(*doc, "access_token", "tokenPair.access_token");
    if (!access) return base::fail(access.error());
    auto refresh = textMember(*doc, "refresh_token", "tokenPair.refresh_token");
    if (!refresh) return base::fail(refresh.error());
    return TokenPair{std::move(*access), std::move(*refresh)};
}

base::Result<std::int64_t> decodeBalance(std::string_view body) {
    auto doc = parseJSON(body);
    if (!doc) return base::fail(doc.error());
    if (doc->is_null()) return std::int64_t{0};
    if (!doc->is_object()) {
        return base::fail("json: cannot unmarshal " + std::string(jsonKind(*doc)) +
                          " into value of type balance");
    }
    auto it = doc->find("available");
    // A missing or null amount reads as zero, not as an error, so a result of 0 does not prove
    // that the service named a balance.
    if (it == doc->end() || it->is_null()) return std::int64_t{0};
    if (!it->is_number_integer()) {
        // Fractions and values beyond 64 bits do not fit the field.
        return base::fail("json: cannot unmarshal " + it->dump() +
                          " into field balance.available of type int64");
    }
    // The JSON library keeps non-negative integers as unsigned, so values above INT64_MAX get past
    // the integer test. 9223372036854775808 would turn negative in the conversion below without
    // this check.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return base::fail("json: cannot unmarshal " + it->dump() +
                          " into field balance.available of type int64");
    }
    return it->get<std::int64_t>();
}

ordered_json loginBody(std::string_view email, std::string_view password,
                       std::string_view deviceID) {
    // ordered_json writes members in the order they are inserted, so moving these lines changes
    // the bytes sent.
    ordered_json info;
    info["platform"] = platform::platformName();
    info["app_name"] = "mivra-grammar";
    info["app_version"] = "1.0.0";
    ordered_json body;
    body["client_info"] = info;
    body["device_id"] = std::string(deviceID);
    body["email"] = std::string(email);
    body["password"] = std::string(password);
    body["remember_me"] = true;
    return body;
}

base::Result<TokenPair> Login(const base::Context& ctx, std::string_view baseURL,
                              std::string_view email, std::string_view password,
                              std::string_view deviceID) {
    auto resp =
        request(ctx, baseURL, "POST", "/auth/login", loginBody(email, password, deviceID), "");
    if (!resp) return base::fail(resp.error());
    if (resp->status == 200) return decodeTokens(resp->body);
    return base::fail("llm: 登录失败" + errDetail(decodeAPIError(resp->body)));
}

base::Result<TokenPair> Refresh(const base::Context& ctx, std::string_view baseURL,
                                std::string_view refreshToken) {
    ordered_json body;
    body["refresh_token"] = std::string(refreshToken);
    auto resp = request(ctx, baseURL, "POST", "/auth/refresh", body, "");
    if (!resp) return base::fail(resp.error());
    // Given its own error ahead of the general one, so that callers can tell a refused refresh
    // token, which needs a new login, from other failures.
    if (resp->status == 401) return base::fail(ErrLoginExpired());
    if (resp->status == 200) return decodeTokens(resp->body);
    return base::fail("llm: 续签失败" + errDetail(decodeAPIError(resp->body)));
}

base::Status Logout(const base::Context& ctx, std::string_view baseURL,
                    std::string_view accessToken) {
    auto resp = request(ctx, baseURL, "POST", "/auth/logout", ordered_json::object(), accessToken);
    if (!resp) return base::fail(resp.error());
    // 401 counts as success: the service no longer accepts the token, so there is no session left
    // to end with it.
    if (resp->status == 200 || resp->status == 204 || resp->status == 401) return {};
    return base::fail("llm: 注销失败(" + std::to_string(resp->status) + ")");
}

base::Result<std::int64_t> Balance(const base::Context& ctx, std::string_view baseURL,
                                   std::string_view accessToken) {
    auto resp = request(ctx, baseURL, "GET", "/billing/balance", std::nullopt, accessToken);
    if (!resp) return base::fail(resp.error());
    if (resp->status != 200) {
        return base::fail("llm: 余额查询失败" + errDetail(decodeAPIError(resp->body)));
    }
    return decodeBalance(resp->body);
}

std::string newDeviceID() {
    std::array<unsigned char, 16> b{};
    if (secureRandom(b.data(), static_cast<int>(b.size()))) return hex(b.data(), b.size());
    // Padded to 32 digits, the same length and alphabet as the random form. A nanosecond count
    // fits in 64 bits, so the first 16 digits are zeros and uniqueness rests on the clock.
    return fmt::format("{:032x}", static_cast<unsigned long long>(nowNanos()));
}

std::string EnsureDeviceID(config::ConfigStore& store) {
    // Serialises the check-create-save so that two threads asking at once
    // on a record without an identifier agree on one and save it once.
    static std::mutex creating;
    // Must be held from the read to the update. Were it released between them, two threads could
    // both see an empty identifier and each make its own.
    std::lock_guard lock(creating);
    std::string id = store.read([](const config::Config& c) { return c.VelqoDeviceID; });
    if (!id.empty()) return id;
    id = newDeviceID();
    (void)store.update([&](config::Config& c) { c.VelqoDeviceID = id; });
    // The outcome of the update is dropped, so the caller gets an identifier even when it could
    // not be saved.
    return id;
}

std::string newRequestID() {
    std::array<unsigned char, 16> b{};
    if (!secureRandom(b.data(), static_cast<int>(b.size()))) {
        // Has a different shape from the usual identifier, so code that handles request
        // identifiers must not assume a fixed length of 36.
        return fmt::format("g-{}", nowNanos());
    }
    // Marks the value as a random (version 4) UUID: the high nibble of byte 6 becomes 4, so 0xab
    // turns into 0x4b. The next line sets the top two bits of byte 8 to 10, so 0xff turns into
    // 0xbf. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // Groups of 4, 2, 2, 2 and 6 bytes use all 16 and give the 8-4-4-4-12 digit layout.
    return hex(b.data(), 4) + "-" + hex(b.data() + 4, 2) + "-" + hex(b.data() + 6, 2) + "-" +
           hex(b.data() + 8, 2) + "-" + hex(b.data() + 10, 6);
}

}  // namespace mivra::llm
