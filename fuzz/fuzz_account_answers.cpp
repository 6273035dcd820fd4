// The account service's answers as they come off the network: the token
// pair, the error body and the balance. Never a throw or a crash; a decoded
// answer holds only well-formed text, and a failure is a decoding error the
// caller can show.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "fuzz_check.hpp"
#include "llm/auth.hpp"

using namespace mivra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        auto tokens = llm::decodeTokens(input);
        if (tokens) {
            FUZZ_CHECK(base::isValidUtf8(tokens->accessToken));
            FUZZ_CHECK(base::isValidUtf8(tokens->refreshToken));
        } else {
            FUZZ_CHECK(!tokens.error().message().empty());
        }

        // A body that is not the service's error body gives both fields empty:
        // the caller then falls back on the status line.
        llm::APIError e = llm::decodeAPIError(input);
        FUZZ_CHECK(base::isValidUtf8(e.code) && base::isValidUtf8(e.message));

        auto balance = llm::decodeBalance(input);
        if (!balance) FUZZ_CHECK(!balance.error().message().empty());
    } catch (...) {
        FUZZ_CHECK(!"an exception escaped an account answer decoder");
    }
    return 0;
}
