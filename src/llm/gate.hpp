#pragma once
// Runs one client's exchanges one at a time, spacing their starts by a minimum
// interval, with a single waiting slot: a newer request withdraws the one still
// waiting (ErrSuperseded), so a burst costs at most one further exchange and
// that exchange carries the newest job.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace mivra::llm {

struct GateResult {
    std::string a;
    std::string b;
    std::optional<base::Error> err;
};

using GateJob = std::function<GateResult(const base::Context&)>;

class Gate {
  public:
    explicit Gate(std::chrono::nanoseconds interval);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Blocks until the job's result, ErrSuperseded, or (when the worker
    // reaches a request whose context has ended) the context's error.
    GateResult submit(const base::Context& ctx, GateJob fn);

  private:
    struct State;
    std::shared_ptr<State> s_;
};

std::unique_ptr<Gate> newGate(std::chrono::nanoseconds interval);

}  // namespace mivra::llm
