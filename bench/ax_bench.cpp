// The focus poll reads the whole field every 300 ms while the user types,
// and Apply searches and rewrites it: both must stay cheap on long texts.
// These run against the in-memory desktop, so they measure our own text
// handling only; bench/platform_linux_bench.cpp measures the same calls
// over AT-SPI against a real editor.
#include <benchmark/benchmark.h>

#include <string>

#include "appkit/ui_events.hpp"
#include "ax/ax.hpp"
#include "ax/write.hpp"
#include "base/utf.hpp"
#include "platform/fake/desktop.hpp"

namespace {

using namespace mivra;

std::string longText(int sentences) {
    std::string out;
    for (int i = 0; i < sentences; ++i)
        out += "我们 This is sentence 😀 number " + std::to_string(i) + ". ";
    return out + "I has a apple.";
}

void BM_InMemoryDesktop_ReadFocusedLight(benchmark::State& state) {
    appkit::UiEventMask mask;
    platform::fake::Desktop desk(mask);
    desk.focusTextField(longText(static_cast<int>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(ax::ReadFocusedLight(desk.platform().accessibility));
}
BENCHMARK(BM_InMemoryDesktop_ReadFocusedLight)->Arg(10)->Arg(1000);

// Apply's write of the document's last sentence at its remembered range.
void BM_InMemoryDesktop_WriteAtRange(benchmark::State& state) {
    appkit::UiEventMask mask;
    platform::fake::Desktop desk(mask);
    const std::string text = longText(static_cast<int>(state.range(0)));
    auto field = desk.focusTextField(text);
    auto element = desk.platform().accessibility.focusedElement();
    const std::string source = "I has a apple.";
    const std::int64_t to = base::utf16Len(text), from = to - base::utf16Len(source);
    for (auto _ : state) {
        field->value = text;
        auto change = ax::PlanChange(*element, source, "I have an apple.", from, to);
        benchmark::DoNotOptimize(change && ax::WriteChange(*element, *change, to, source, {}));
    }
}
BENCHMARK(BM_InMemoryDesktop_WriteAtRange)->Arg(10)->Arg(1000);

}  // namespace
