#include <benchmark/benchmark.h>

#include <string>

#include "bubble/diff.hpp"

namespace {

// A source of `words` words and its correction with a change every seventh
// word, as a model's answer to a long text might look.
std::pair<std::string, std::string> sentencePair(int words) {
    const char* vocab[] = {"the",  "cat", "has",    "a",     "apple", "and",  "we",
                           "goes", "to",  "school", "every", "day",   "with", "friends"};
    std::string source, corrected;
    for (int i = 0; i < words; ++i) {
        std::string w = vocab[(i * 5 + i / 3) % 14];
        source += w + (i + 1 < words ? " " : ".");
        std::string c = i % 7 == 3 ? w + "s" : w;
        corrected += c + (i + 1 < words ? " " : ".");
    }
    return {source, corrected};
}

void BM_DiffSpans(benchmark::State& state) {
    auto [source, corrected] = sentencePair(static_cast<int>(state.range(0)));
    std::size_t spans = 0;
    for (auto _ : state) {
        auto result = mivra::bubble::DiffSpans(source, corrected);
        spans = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(std::to_string(spans) + " spans");
}
BENCHMARK(BM_DiffSpans)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
