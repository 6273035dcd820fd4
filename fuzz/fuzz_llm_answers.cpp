// Model answers as they come off the network: the chat-completions decoder
// and the correction-object parser never throw, never crash, and end either
// in a result or in one of their "llm: " errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "fuzz_check.hpp"
#include "llm/answers.hpp"

using namespace mivra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        auto both = llm::parseBothJSON(input);
        if (both) {
            FUZZ_CHECK(!both->english.empty());
            FUZZ_CHECK(base::isValidUtf8(both->english) && base::isValidUtf8(both->chinese));
        } else {
            FUZZ_CHECK(both.error().message().starts_with("llm: 合并响应"));
        }

        auto chat = llm::decodeChatAnswer(200, input);
        if (chat) {
            FUZZ_CHECK(base::isValidUtf8(*chat));
            FUZZ_CHECK(chat->size() <= input.size() * 3);
        } else {
            FUZZ_CHECK(chat.error().message().starts_with("llm: "));
        }
    } catch (...) {
        FUZZ_CHECK(!"an exception escaped an answer decoder");
    }
    return 0;
}
