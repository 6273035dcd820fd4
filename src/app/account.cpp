/*
 * Carries a sign-in from the form to the stored configuration, and a sign-out back again. A
 * sign-in is split in two: a background task talks to the service and puts one result, good or
 * bad, in the queue, and the caller later hands that result to the second half, which alone
 * touches the store and the window. A sign-out changes local state at once and leaves telling the
 * service to a task whose failure is only logged.
 */
#include "app/account.hpp"

#include "app/presenter.hpp"
#include "base/log.hpp"
#include "llm/auth.hpp"
#include "llm/velqo.hpp"

namespace mivra::app {

void Account::startLogin(LoginQueue& queue) {
    settings::LoginFormValues form = window_.LoginForm();
    if (form.email.empty() || form.password.empty()) {
        window_.SetHint("请输入邮箱和密码");
        return;
    }
    window_.SetHint("登录中…");
    std::string baseURL = store_.read([](const config::Config& c) { return c.BaseURL; });
    std::string deviceID = llm::EnsureDeviceID(store_);
    base::Context root = root_;
    // The task works on copies and uses no member; only the queue is held by reference, so it must
    // outlive the task.
    tasks_.spawn([=, &queue, email = std::move(form.email), password = std::move(form.password)] {
        loginResult r;
        r.email = email;
        base::Context ctx = root.withTimeout(kLoginDeadline);
        auto tokens = llm::Login(ctx, baseURL, email, password, deviceID);
        ctx.cancel();
        if (!tokens) {
            r.err = tokens.error();
        } else {
            r.access = tokens->accessToken;
            r.refresh = tokens->refreshToken;
            // The balance gets a deadline of its own, and failing to fetch it does not fail the
            // sign-in.
            base::Context bctx = root.withTimeout(kBalanceDeadline);
            if (auto b = llm::Balance(bctx, baseURL, r.access)) r.balance = *b;
            bctx.cancel();
        }
        (void)queue.put(std::move(r));
    });
}

void Account::applyLoginResult(const loginResult& r, const std::function<void()>& rebuild) {
    if (r.err) {
        base::logf("内置 LLM 登录: {}", r.err->message());
        window_.SetHint(loginErrText(*r.err));
        return;
    }
    auto saved = store_.update([&](config::Config& c) {
        c.VelqoEmail = r.email;
        c.VelqoRefreshToken = r.refresh;
    });
    if (!saved) base::logf("保存失败: {}", saved.error().message());
    // Runs after the update, since the new completer is built from the stored configuration.
    if (rebuild) rebuild();
    window_.SetLoggedIn(r.email, r.balance);
    window_.SetHint("登录成功");
    base::printf("内置 LLM 登录成功: {}\n", r.email);
}

void Account::handleLogout(CompleterSlot* slot,
                           const std::function<std::shared_ptr<llm::Completer>()>& build) {
    std::shared_ptr<llm::GrammarClient> grammar;
    // Null for any other kind of completer: then no token is sent, and the stored login is cleared
    // directly below.
    if (slot) grammar = std::dynamic_pointer_cast<llm::GrammarClient>(slot->load());
    std::string token = grammar ? grammar->AccessToken() : std::string();
    if (!token.empty()) {
        std::string baseURL = store_.read([](const config::Config& c) { return c.BaseURL; });
        base::Context root = root_;
        tasks_.spawn([=] {
            base::Context ctx = root.withTimeout(kLogoutDeadline);
            auto s = llm::Logout(ctx, baseURL, token);
            ctx.cancel();
            if (!s) base::logf("内置 LLM 注销: {}", s.error().message());
        });
    }
    if (grammar) {
        grammar->ClearLogin();
    } else {
        (void)store_.update([](config::Config& c) {
            c.VelqoEmail.clear();
            c.VelqoRefreshToken.clear();
        });
    }
    if (slot && build) slot->store(build());
    window_.SetLoggedOut();
    window_.SetHint("已退出登录");
    base::print("已退出内置 LLM 登录\n");
}

}  // namespace mivra::app
