// The grammar service's successful answers, for both request modes. A "both"
// answer the decoder accepts must also be one the correction parser reads
// (otherwise the user sees an error for an answer that was fine); an
// analysis is non-empty, trimmed, well-formed text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "fuzz_check.hpp"
#include "llm/answers.hpp"
#include "llm/velqo.hpp"
#include "llm/wire.hpp"

using namespace mivra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        auto both = llm::decodeGrammarAnswer("both", input);
        if (both) {
            FUZZ_CHECK(!both->empty());
            auto parsed = llm::parseBothJSON(*both);
            FUZZ_CHECK(parsed.has_value());
            FUZZ_CHECK(!parsed->english.empty());
        } else {
            FUZZ_CHECK(both.error().message() == "llm: 空响应");
        }

        auto analysis = llm::decodeGrammarAnswer("analyze", input);
        if (analysis) {
            FUZZ_CHECK(!analysis->empty());
            FUZZ_CHECK(base::isValidUtf8(*analysis));
            FUZZ_CHECK(llm::trimSpace(*analysis) == *analysis);
        } else {
            const std::string& m = analysis.error().message();
            FUZZ_CHECK(m == "llm: 空响应" || m.starts_with("llm: 解析响应失败: "));
        }
    } catch (...) {
        FUZZ_CHECK(!"an exception escaped the grammar answer decoder");
    }
    return 0;
}
