/*
 * Times sentence extraction followed by the language check on documents up to about 1 MB, once
 * with the library's extractor and once with the reference one. Separate runs time the sentence
 * check, the selection check and the known-word share on plain English prose. Inputs are built
 * before each timed loop, so only the calls under test are measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "langdet/langdet.hpp"
#include "langdet_reference.hpp"

namespace {

using namespace mivra::langdet;

const Limits kTyped{
    .MaxWords = 40, .MaxChars = 300, .MinWords = 2, .MinKnownRatio = 0.3, .MinLangRatio = 0.6};

// A document of about `bytes` bytes: English and Chinese paragraphs, and the
// sentence being typed at the end.
std::string field(std::size_t bytes) {
    const std::string tail = "I think this is the sentence that I am typing right now.";
    const std::string para =
        "We checked the server logs yesterday, and the error did not come back. "
        "Please send me the files when you are ready!\n"
        "这是一个中文段落，用来测试混合文本。\n";
    // Room for the tail is counted in the loop, so the result is at least `bytes` long and
    // overshoots by less than one paragraph.
    std::string s;
    while (s.size() + tail.size() < bytes) s += para;
    s += tail;
    return s;
}

// A sentence or selection of about `bytes` bytes made of common words.
std::string prose(std::size_t bytes) {
    const std::string words =
        "I think we should check the new version of the file before we send it to the team, "
        "because some of the changes look wrong to me. ";
    std::string s;
    while (s.size() < bytes) s += words;
    // The text is ASCII, so the cut may split a word but not a character: 300 bytes end in
    // "version o."
    s.resize(bytes - 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == ',')) s.pop_back();
    s += ".";
    return s;
}

void BM_ExtractAndCheck(benchmark::State& state) {
    std::string text = field(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string sentence = ExtractSentence(text);
        benchmark::DoNotOptimize(Check(sentence, kTyped));
    }
    // The label gives the real size, which can exceed the argument because paragraphs are added
    // whole.
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ExtractAndCheck)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

// Same text, limits and check as BM_ExtractAndCheck, so a difference in time comes from the
// extractor.
void BM_ExtractAndCheckForwardReference(benchmark::State& state) {
    std::string text = field(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string sentence = reference::ExtractSentence(text);
        benchmark::DoNotOptimize(Check(sentence, kTyped));
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ExtractAndCheckForwardReference)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

// Limits wide enough that every test runs to the end on both sizes.
const Limits kWide{
    .MaxWords = 400, .MaxChars = 2000, .MinWords = 2, .MinKnownRatio = 0.3, .MinLangRatio = 0.6};

void BM_Check(benchmark::State& state) {
    std::string s = prose(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Check(s, kWide));
}
BENCHMARK(BM_Check)->Arg(300)->Arg(2000);

void BM_CheckSelection(benchmark::State& state) {
    std::string s = prose(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CheckSelection(s, kWide));
}
BENCHMARK(BM_CheckSelection)->Arg(300)->Arg(2000);

// Passes no word list, unlike bench/acceptance.cpp, so the function's default applies.
void BM_KnownRatio(benchmark::State& state) {
    std::string s = prose(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(knownRatio(s));
}
BENCHMARK(BM_KnownRatio)->Arg(300)->Arg(2000);

}  // namespace
