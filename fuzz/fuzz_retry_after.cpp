// A refused (429) answer's Retry-After header, any bytes a server may send.
// The error is always the rate-limit sentinel, so the caller's test for it
// holds whatever the header says; a plain count of seconds is shown as one.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "llm/completer.hpp"
#include "llm/http.hpp"
#include "llm/velqo.hpp"

using namespace mivra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    llm::http::Response resp;
    resp.status = 429;
    resp.statusText = "429 Too Many Requests";
    resp.headers.emplace_back("Retry-After", value);
    base::Error err = llm::rateLimitErr(resp);
    FUZZ_CHECK(base::is(err, llm::ErrRateLimited()));
    const std::string& sentinel = llm::ErrRateLimited().message();
    FUZZ_CHECK(err.message().starts_with(sentinel));
    if (value.empty()) FUZZ_CHECK(err.message() == sentinel);

    bool digits = !value.empty() && value.size() <= 18 &&
                  value.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        std::string n = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
        FUZZ_CHECK(err.message() == sentinel + " (retry_after=" + n + "s)");
    }
    return 0;
}
