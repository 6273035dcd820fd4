// The word diff on arbitrary pairs of texts (split at the first NUL byte):
// spans stay inside the corrected text, in order, non-empty and apart, and a
// text compared with itself has none.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf.hpp"
#include "bubble/diff.hpp"
#include "fuzz_check.hpp"

using namespace mivra::bubble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find('\0');
    std::string_view source = input.substr(0, cut);
    std::string_view corrected = cut == std::string_view::npos ? "" : input.substr(cut + 1);

    const std::int64_t total = utf16Len(corrected);
    std::int64_t previousEnd = -1;
    for (const Span& s : DiffSpans(source, corrected)) {
        FUZZ_CHECK(s.Start >= 0 && s.Length > 0);
        FUZZ_CHECK(s.Start + s.Length <= total);
        FUZZ_CHECK(s.Start > previousEnd);  // increasing, and never touching
        previousEnd = s.Start + s.Length;
        // A span covers whole words: it neither starts nor ends on a separator.
        auto text = mivra::base::utf16Slice(corrected, static_cast<int>(s.Start),
                                            static_cast<int>(s.Length));
        FUZZ_CHECK(text.has_value() && !text->empty());
        FUZZ_CHECK(!isSpaceByte(static_cast<unsigned char>(text->front())));
        FUZZ_CHECK(!isSpaceByte(static_cast<unsigned char>(text->back())));
    }
    FUZZ_CHECK(DiffSpans(corrected, corrected).empty());
    FUZZ_CHECK(DiffSpans(source, source).empty());
    return 0;
}
