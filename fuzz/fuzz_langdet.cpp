// Sentence extraction and the verdicts on arbitrary bytes: nothing crashes,
// the backward scan agrees with the forward walk, and the verdicts keep their
// ranges and relations.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "langdet/langdet.hpp"
#include "langdet_reference.hpp"

using namespace mivra::langdet;

namespace {

bool inUnit(double r) { return r >= 0 && r <= 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string sentence = ExtractSentence(text);
    FUZZ_CHECK(sentence == reference::ExtractSentence(text));
    FUZZ_CHECK(trim(text) == reference::trim(text));
    FUZZ_CHECK(trim(sentence) == sentence);

    // The first byte picks the limits so that every test of the verdicts can
    // be the deciding one.
    std::uint8_t k = size > 0 ? data[0] : 0;
    Limits lim{.MaxWords = k % 8,
               .MaxChars = (k >> 3) * 10,
               .MinWords = k % 3,
               .MinKnownRatio = (k & 0x40) ? 0.3 : 0,
               .MinLangRatio = (k & 0x80) ? 0.6 : 0};
    for (std::string_view s : {std::string_view(sentence), text}) {
        Verdict fragment = CheckFragment(s, lim);
        Verdict typed = Check(s, lim);
        Verdict selection = CheckSelection(s, lim);
        FUZZ_CHECK(fragment == VerdictReject || fragment == VerdictAccept);
        FUZZ_CHECK(selection == VerdictReject || selection == VerdictAccept);
        FUZZ_CHECK(typed == fragment || (fragment == VerdictAccept && typed == VerdictIncomplete));
        FUZZ_CHECK((typed == VerdictIncomplete) == (fragment == VerdictAccept && !IsComplete(s)));
        if (fragment == VerdictAccept) FUZZ_CHECK(!HasCJK(s) && latinRatio(s) >= 0.6);

        FUZZ_CHECK(inUnit(latinRatio(s)) && inUnit(hanRatio(s)) && inUnit(knownRatio(s)));
        FUZZ_CHECK(wordCount(s) == wordCount(trim(s)));
        FUZZ_CHECK(IsLatin(s, 0) == false);
        std::string h = Hash(s);
        FUZZ_CHECK(h.size() == 16 && h == Hash(trim(s)));
    }
    return 0;
}
