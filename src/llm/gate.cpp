#include "llm/gate.hpp"

#include <mutex>
#include <thread>

#include "base/bounded_queue.hpp"
#include "llm/completer.hpp"

namespace mivra::llm {

namespace {

struct GateReq {
    base::Context ctx;
    GateJob fn;
    // Room for exactly one result, so delivering never blocks.
    std::shared_ptr<base::BoundedQueue<GateResult>> done =
        std::make_shared<base::BoundedQueue<GateResult>>(1);
};

}  // namespace

struct Gate::State {
    std::mutex mu;
    std::shared_ptr<GateReq> pending;
    bool running = false;
    std::chrono::nanoseconds interval;
    std::optional<std::chrono::steady_clock::time_point> lastSend;

    // The worker holds the state alive, so a gate dropped with its client
    // still answers the request it holds before the thread ends.
    static void drainLoop(std::shared_ptr<State> self) {
        for (;;) {
            std::shared_ptr<GateReq> req;
            std::chrono::nanoseconds wait{0};
            {
                std::lock_guard lock(self->mu);
                req = std::move(self->pending);
                self->pending.reset();
                if (!req) {
                    self->running = false;
                    return;
                }
                if (self->lastSend) {
                    wait = self->interval - (std::chrono::steady_clock::now() - *self->lastSend);
                }
            }
            if (wait > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(wait);

            GateResult result;
            if (auto err = req->ctx.err()) {
                result.err = *err;
            } else {
                {
                    std::lock_guard lock(self->mu);
                    self->lastSend = std::chrono::steady_clock::now();
                }
                result = req->fn(req->ctx);
            }
            req->done->tryPut(std::move(result));
        }
    }
};

Gate::Gate(std::chrono::nanoseconds interval) : s_(std::make_shared<State>()) {
    s_->interval = interval;
}

Gate::~Gate() = default;

GateResult Gate::submit(const base::Context& ctx, GateJob fn) {
    auto req = std::make_shared<GateReq>(GateReq{ctx, std::move(fn)});
    auto done = req->done;
    std::shared_ptr<GateReq> old;
    {
        std::lock_guard lock(s_->mu);
        old = std::move(s_->pending);
        s_->pending = req;
        if (!old && !s_->running) {
            s_->running = true;
            std::thread(&State::drainLoop, s_).detach();
        }
    }
    if (old) old->done->tryPut(GateResult{{}, {}, ErrSuperseded()});
    req.reset();
    return std::move(*done->take());
}

std::unique_ptr<Gate> newGate(std::chrono::nanoseconds interval) {
    return std::make_unique<Gate>(interval);
}

}  // namespace mivra::llm
