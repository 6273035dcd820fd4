// The Linux backend on a private desktop (Xvfb, D-Bus, AT-SPI) with the
// fixture editor: what a focus poll and an Apply cost on documents up to
// 5 MB, in our process and in the editor that answers them, and what the
// main loop's platform work costs while nothing happens.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "appkit/shell.hpp"
#include "appkit/ui_events.hpp"
#include "ax/ax.hpp"
#include "ax/write.hpp"
#include "base/utf.hpp"
#include "desktop/fixture_client.hpp"
#include "desktop/session.hpp"
#include "platform/linux/linux_desktop.hpp"

using namespace mivra;
using namespace std::chrono_literals;

namespace {

struct Desk {
    testing::DesktopSession session;
    appkit::UiEventMask events;
    std::unique_ptr<platform::linux_desktop::LinuxDesktop> desktop;
    std::unique_ptr<appkit::ShellServices> services;
    testing::FixtureEditor editor;
    bool ok = false;

    Desk() {
        if (!session.start()) return;
        desktop = std::make_unique<platform::linux_desktop::LinuxDesktop>(events);
        services = std::make_unique<appkit::ShellServices>(desktop->shell(), events);
        ok = services->InitApplication() && editor.start(MIVRA_FIXTURE_EDITOR);
    }
    ~Desk() {
        editor.stop();
        services.reset();
        desktop.reset();
        session.stop();
    }

    platform::Accessibility& a11y() { return desktop->accessibility(); }

    // Focuses a widget and waits until a light snapshot reads `expected`.
    bool focusWith(const std::string& widget, size_t expectedBytes) {
        editor.command("focus " + widget);
        auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            services->PumpStep();
            if (ax::ReadFocusedLight(a11y()).text.size() == expectedBytes) return true;
        }
        return false;
    }
};

Desk& desk() {
    static Desk d;
    return d;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_LightSnapshotEntry(benchmark::State& state) {
    Desk& d = desk();
    const std::string sentence = "I has a apple.";
    if (!d.ok || d.editor.command("set entry " + sentence) != "ok" ||
        !d.focusWith("entry", sentence.size())) {
        state.SkipWithError("no desktop");
        return;
    }
    for (auto _ : state) {
        ax::LightSnapshot s = ax::ReadFocusedLight(d.a11y());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_LightSnapshotEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds (user + system) a process has used, from /proc; 0 when it
// cannot be read.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold spaces; the fields after it do not.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int f = 3; f < 14; ++f) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Per-iteration CPU of both sides of the exchange: ours (the AT-SPI client)
// and the editor's (its accessibility bridge serves every read and write).
// The text does not cross a bus daemon: the client talks to the bridge over
// a peer-to-peer connection (the session's dbus-daemons used no measurable
// CPU over 5 MB reads and writes).
class CpuCounters {
  public:
    explicit CpuCounters(pid_t editor)
        : editor_(editor), ours0_(cpuSeconds()), editor0_(processCpuSeconds(editor)) {}
    void report(benchmark::State& state) const {
        const double n = double(state.iterations());
        if (n == 0) return;
        state.counters["our_cpu_ms"] = 1e3 * (cpuSeconds() - ours0_) / n;
        state.counters["editor_cpu_ms"] = 1e3 * (processCpuSeconds(editor_) - editor0_) / n;
    }

  private:
    pid_t editor_;
    double ours0_, editor0_;
};

// The text view filled with `bytes` of prose and focused.
bool fillView(Desk& d, size_t bytes) {
    return d.ok && d.editor.command("fill view " + std::to_string(bytes)) == "ok" &&
           d.focusWith("view", bytes);
}

// The application check before a poll's read: the walk up to the
// application element (what every poll would pay without remembering), and
// the poll with the name remembered per application.
bool entryFocused(Desk& d) {
    const std::string sentence = "I has a apple.";
    return d.ok && d.editor.command("set entry " + sentence) == "ok" &&
           d.focusWith("entry", sentence.size());
}

void BM_ApplicationNameWalkEntry(benchmark::State& state) {
    Desk& d = desk();
    if (!entryFocused(d)) {
        state.SkipWithError("no desktop");
        return;
    }
    for (auto _ : state) {
        ax::AppNames fresh;  // nothing remembered: the full walk
        std::string name = ax::FocusedAppName(d.a11y(), fresh);
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_ApplicationNameWalkEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LightSnapshotWithExclusionEntry(benchmark::State& state) {
    Desk& d = desk();
    if (!entryFocused(d)) {
        state.SkipWithError("no desktop");
        return;
    }
    ax::AppNames names;
    auto excluded = [](std::string_view app) { return app == "KeePassXC"; };
    for (auto _ : state) {
        ax::LightSnapshot s = ax::ReadFocusedLight(d.a11y(), names, excluded);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_LightSnapshotWithExclusionEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

// `read` of the focused text view once it holds range(0) bytes, with the
// editor's CPU time beside ours; false when there is no desktop.
template <class Read>
bool readTextView(benchmark::State& state, Read read) {
    Desk& d = desk();
    if (!fillView(d, size_t(state.range(0)))) {
        state.SkipWithError("no desktop");
        return false;
    }
    CpuCounters cpu(d.editor.pid());
    for (auto _ : state) benchmark::DoNotOptimize(read(d.a11y()));
    cpu.report(state);
    return true;
}

void BM_LightSnapshotTextView(benchmark::State& state) {
    if (!readTextView(state, [](auto& a11y) { return ax::ReadFocusedLight(a11y); })) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LightSnapshotTextView)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What reading on changes does instead: the value's length and its end,
// widened only when the end holds no sentence boundary.
void BM_TailSnapshotTextView(benchmark::State& state) {
    readTextView(state, [](auto& a11y) { return ax::ReadFocusedTail(a11y, 316, false); });
}
BENCHMARK(BM_TailSnapshotTextView)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Apply on a long document: the element kept with the request and
// the sentence's range in the editor's own offsets; the text there is
// checked, the changed words edited in place and read back, and the caret
// put after them. A phrase in the middle of the document is swapped back
// and forth, so the document keeps its size.
void BM_ApplyAtRangeTextView(benchmark::State& state) {
    Desk& d = desk();
    const size_t bytes = size_t(state.range(0));
    if (!fillView(d, bytes)) {
        state.SkipWithError("no desktop");
        return;
    }
    auto element = d.a11y().focusedElement();
    const std::string text = ax::ReadFocusedLight(d.a11y()).text;
    const std::string phrases[2] = {"the lazy dog", "the lazy cat"};
    const size_t at = text.find(phrases[0], text.size() / 2);
    if (!element || at == std::string::npos) {
        state.SkipWithError("no phrase in the middle of the document");
        return;
    }
    // The fixture's text is ASCII: bytes and the editor's offsets agree.
    const std::int64_t from = std::int64_t(at), to = from + std::int64_t(phrases[0].size());
    const std::int64_t length = element->textLength().value_or(0);
    int current = 0;
    CpuCounters cpu(d.editor.pid());
    for (auto _ : state) {
        auto change = ax::PlanChange(*element, phrases[current], phrases[1 - current], from, to);
        if (!change ||
            !ax::WriteChange(*element, *change, length, phrases[current], ax::kWriteSettle)) {
            state.SkipWithError("the editor refused the change");
            break;
        }
        element->selectAt(change->to + change->delta, change->to + change->delta);
        current = 1 - current;
    }
    if (state.error_occurred()) return;
    cpu.report(state);
    if (element->textAt(from, to) != phrases[current])
        state.SkipWithError("the document does not read back as written");
}
BENCHMARK(BM_ApplyAtRangeTextView)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The main loop's platform work with focus in the editor and no input: a
// tick every 100 ms (pump step, activity, events), the clipboard every
// 500 ms, a light snapshot every 1500 ms (the idle poll interval).
// MIVRA_IDLE_SECONDS shortens the default 60 s.
void BM_IdleMainLoopCpu(benchmark::State& state) {
    Desk& d = desk();
    const std::string sentence = "I has a apple.";
    if (!d.ok || d.editor.command("set entry " + sentence) != "ok" ||
        !d.focusWith("entry", sentence.size())) {
        state.SkipWithError("no desktop");
        return;
    }
    const char* env = std::getenv("MIVRA_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    for (auto _ : state) {
        double cpu0 = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        auto next = start;
        int tick = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            d.services->PumpStep();
            benchmark::DoNotOptimize(d.services->ConsumeInputActivity());
            benchmark::DoNotOptimize(d.services->PollEvents());
            if (tick % 5 == 0) benchmark::DoNotOptimize(d.services->ClipboardChangeCount());
            if (tick % 15 == 0) benchmark::DoNotOptimize(ax::ReadFocusedLight(d.a11y()));
            ++tick;
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_percent_of_one_core"] = 100.0 * (cpuSeconds() - cpu0) / wall;
    }
}
BENCHMARK(BM_IdleMainLoopCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
