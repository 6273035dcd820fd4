#pragma once
// The account side of the Velqo service: sign-in, token renewal, sign-out,
// balance, and the identifiers every request carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "llm/http.hpp"

namespace mivra::llm {

struct AccountResponse {
    int status = 0;
    std::string body;
};

// One exchange with the service. Never judges the status. Account calls use
// the system's default connection settings, never the configured proxy.
base::Result<AccountResponse> request(const base::Context& ctx, std::string_view baseURL,
                                      std::string_view method, std::string_view path,
                                      const std::optional<nlohmann::ordered_json>& body,
                                      std::string_view token, const http::Limits& limits = {});

struct APIError {
    std::string code;
    std::string message;
};
// Both empty when the body is not the service's error body.
APIError decodeAPIError(std::string_view body);

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};

// The answers' bodies, decoded as strictly as a typed record: the sign-in
// and renewal answer (null gives two empty tokens), and the balance answer
// in hundredths (null or no "available" gives 0).
base::Result<TokenPair> decodeTokens(std::string_view body);
base::Result<std::int64_t> decodeBalance(std::string_view body);

// The body of a sign-in, members in the order they are sent.
nlohmann::ordered_json loginBody(std::string_view email, std::string_view password,
                                 std::string_view deviceID);

base::Result<TokenPair> Login(const base::Context& ctx, std::string_view baseURL,
                              std::string_view email, std::string_view password,
                              std::string_view deviceID);
// A 401 is ErrLoginExpired; the new refresh token may be empty.
base::Result<TokenPair> Refresh(const base::Context& ctx, std::string_view baseURL,
                                std::string_view refreshToken);
base::Status Logout(const base::Context& ctx, std::string_view baseURL,
                    std::string_view accessToken);
// Hundredths of the account currency.
base::Result<std::int64_t> Balance(const base::Context& ctx, std::string_view baseURL,
                                   std::string_view accessToken);

// The installation's identifier, created and saved on first need. Safe when
// several threads ask at once: one identifier, saved once.
std::string EnsureDeviceID(config::ConfigStore& store);

// A random (version 4) UUID in its text form.
std::string newRequestID();

// 32 lower-case hex digits from the secure random source (or the clock when
// that fails).
std::string newDeviceID();

}  // namespace mivra::llm
