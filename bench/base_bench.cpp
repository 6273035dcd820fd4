/*
 * Times UTF-16 length counting and quoting on text that mixes one-, three- and four-byte UTF-8
 * characters.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/utf.hpp"

namespace {

// Appends whole phrases until `bytes` is reached, so the text may run longer but never ends inside
// a character.
std::string mixedText(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "The quick brown fox 跳过 the lazy dog 😀. ";
    return s;
}

void BM_Utf16Len(benchmark::State& state) {
    std::string s = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(mivra::base::utf16Len(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf16Len)->Arg(300)->Arg(100 << 10);

void BM_Quote(benchmark::State& state) {
    std::string s = mixedText(300);
    for (auto _ : state) benchmark::DoNotOptimize(mivra::base::quote(s));
}
BENCHMARK(BM_Quote);

}  // namespace
