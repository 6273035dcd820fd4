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
    // The current (or last) worker. It is joined by the next start and by the
    // gate's destructor, never left to run on its own: a thread still ending
    // when the process exits races the libraries' teardown.
    std::thread worker;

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

Gate::~Gate() {
    std::thread w;
    {
        std::lock_guard lock(s_->mu);
        w = std::move(s_->worker);
    }
    if (!w.joinable()) return;
    // A job that dropped the last owner of its own client ends on the worker;
    // a thread cannot join itself, and it is on its way out anyway.
    if (w.get_id() == std::this_thread::get_id()) {
        w.detach();
    } else {
        w.join();
    }
}

GateResult Gate::submit(const base::Context& ctx, GateJob fn) {
    auto req = std::make_shared<GateReq>(GateReq{ctx, std::move(fn)});
    auto done = req->done;
    std::shared_ptr<GateReq> old;
    std::thread finished;
    {
        std::lock_guard lock(s_->mu);
        old = std::move(s_->pending);
        s_->pending = req;
        if (!old && !s_->running) {
            s_->running = true;
            // The previous worker has given up its turn (running is false)
            // and only has its return left.
            finished = std::move(s_->worker);
            s_->worker = std::thread(&State::drainLoop, s_);
        }
    }
    if (finished.joinable()) finished.join();
    if (old) old->done->tryPut(GateResult{{}, {}, ErrSuperseded()});
    req.reset();
    return std::move(*done->take());
}

std::unique_ptr<Gate> newGate(std::chrono::nanoseconds interval) {
    return std::make_unique<Gate>(interval);
}

}  // namespace mivra::llm
