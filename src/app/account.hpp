#pragma once
// Signing in to and out of the built-in service from the settings window's
// account pane. The network exchanges run on background tasks; results come
// back through the sign-in result queue and are applied on the UI thread.
#include <functional>
#include <memory>

#include "app/model.hpp"
#include "app/tasks.hpp"
#include "base/bounded_queue.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "settings/settings.hpp"

namespace mivra::app {

using LoginQueue = base::BoundedQueue<loginResult>;

inline constexpr auto kLoginDeadline = std::chrono::seconds(15);
inline constexpr auto kBalanceDeadline = std::chrono::seconds(15);
inline constexpr auto kLogoutDeadline = std::chrono::seconds(5);

class Account {
public:
    Account(settings::SettingsWindow& window, config::ConfigStore& store, TaskGroup& tasks,
            base::Context root)
        : window_(window), store_(store), tasks_(tasks), root_(std::move(root)) {}

    // Reads the form and starts a sign-in; its result arrives in `queue`.
    void startLogin(LoginQueue& queue);

    // Stores a successful sign-in and runs `rebuild` (absent in the
    // configuration mode); shows a refusal in the pane.
    void applyLoginResult(const loginResult& r, const std::function<void()>& rebuild);

    // Signs out. `slot` and `build` are absent in the configuration mode.
    void handleLogout(CompleterSlot* slot,
                      const std::function<std::shared_ptr<llm::Completer>()>& build);

private:
    settings::SettingsWindow& window_;
    config::ConfigStore& store_;
    TaskGroup& tasks_;
    base::Context root_;
};

}  // namespace mivra::app
