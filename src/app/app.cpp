#include "app/app.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "llm/deepseek.hpp"
#include "llm/velqo.hpp"
#include "platform/os.hpp"

namespace mivra::app {

using namespace std::chrono_literals;

namespace {

langdet::Limits limitsFrom(std::int64_t words, std::int64_t chars, std::int64_t minWords,
                           double known, double lang) {
    return langdet::Limits{words, chars, minWords, known, lang};
}

bool isZero(base::Instant t) { return t == base::Instant{}; }

// How often a failed input listener is tried again.
constexpr auto kMonitorRetry = 2s;

}  // namespace

App::App(platform::Platform platform, appkit::ShellServices& shell, config::ConfigStore& store,
         const base::Clock& clock, AppOptions opts)
    : platform_(platform),
      shell_(shell),
      store_(store),
      clock_(clock),
      opts_(opts),
      bubble_(platform.bubble, platform.widgets, clock),
      window_(platform.widgets, shell),
      root_(base::Context::background().withCancel()),
      account_(window_, store, tasks_, root_),
      wake_(std::make_shared<base::Signal>()) {
    results_.setSignal(wake_);
    actionResults_.setSignal(wake_);
    loginResults_.setSignal(wake_);
}

App::~App() {
    root_.cancel();
    requests_.close();
    results_.close();
    actionRequests_.close();
    actionResults_.close();
    loginResults_.close();
    if (worker_.joinable()) worker_.join();
    if (actionWorker_.joinable()) actionWorker_.join();
    tasks_.joinAll();
    // The back-end's own gate worker finishes with the last reference.
    slot_.store(nullptr);
}

std::shared_ptr<llm::Completer> App::buildCompleter() {
    config::Config cfg = store_.snapshot();
    if (config::IsBuiltin(cfg)) {
        llm::GrammarOptions o;
        o.gateInterval = opts_.gateInterval;
        return llm::NewGrammarClient(store_, cfg.ProxyURL, o);
    }
    llm::ClientOptions o;
    o.gateInterval = opts_.gateInterval;
    return llm::New(cfg.APIKey, cfg.BaseURL, cfg.Model, cfg.ProxyURL, o);
}

std::int64_t App::bubbleShowMS() const {
    return store_.read(
        [](const config::Config& c) { return config::Millis(c.BubbleShowMS).count(); });
}

void App::startAutoSignIn() {
    auto grammar = std::dynamic_pointer_cast<llm::GrammarClient>(slot_.load());
    if (!grammar) return;
    bool hasToken =
        store_.read([](const config::Config& c) { return !c.VelqoRefreshToken.empty(); });
    if (!hasToken) return;
    base::Context root = root_;
    tasks_.spawn([grammar, root] {
        base::Context ctx = root.withTimeout(15s);
        auto s = grammar->Warmup(ctx);
        ctx.cancel();
        if (!s) {
            base::logf("内置 LLM 自动登录: {}", s.error().message());
        } else {
            base::print("内置 LLM 已自动登录\n");
        }
    });
}

void App::start() {
    if (started_) return;
    started_ = true;
    config::Config cfg = store_.snapshot();

    // Bubble, back-end and the automatic sign-in.
    bubble_.Init();
    storeCompleter(buildCompleter());
    startAutoSignIn();

    // Values read once; a change needs a restart.
    typedLimits_ = limitsFrom(cfg.MaxWords, cfg.MaxChars, 2, cfg.MinKnownRatio, cfg.MinLangRatio);
    selectionLimits_ =
        limitsFrom(cfg.MaxWords, cfg.MaxChars, 1, cfg.MinKnownRatio, cfg.MinLangRatio);
    webLimits_ =
        limitsFrom(cfg.WebMaxWords, cfg.WebMaxChars, 1, cfg.MinKnownRatio, cfg.MinLangRatio);
    clipboardLimits_ =
        limitsFrom(cfg.ClipboardMaxWords, cfg.ClipboardMaxChars, 1, 0, cfg.ClipboardLangRatio);
    debounce_ = config::Millis(cfg.DebounceMS);
    pollIdle_ = config::Millis(cfg.PollIdleMS);

    worker_ = std::thread([this] { llmWorker(slot_, requests_, results_, root_); });
    actionWorker_ =
        std::thread([this] { llmActionWorker(slot_, actionRequests_, actionResults_, root_); });

    lastChangeCount_ = shell_.ClipboardChangeCount();
    st_ = bubbleState{};
    tickPeriod_ = 100ms;
    nextTick_ = clock_.now() + tickPeriod_;
    selectDebounce_ = config::Millis(cfg.SelectDebounceMS);
    // Without the native loop there is nothing to sleep in.
    onChanges_ = opts_.readOnChanges && shell_.Ready() && platform_.accessibility.watchChanges();
    if (onChanges_) {
        // Results from the workers must end the native loop's sleep too.
        wake_->setAlso([this] { shell_.Wake(); });
        base::print("[dbg] 读取方式: 事件驱动\n");
    }

    const std::string hotkey = shell_.HotkeyName();
    // Where the key works in some windows only, the session has said so and
    // how to bind the command instead; the command works everywhere.
    const bool keyEverywhere = shell_.HotkeyEverywhere();
    const bool keyReady = shell_.RegisterHotkey();
    if (keyReady && keyEverywhere) {
        base::printf("按 {} 打开设置窗口。\n", hotkey);
    } else if (!keyReady) {
        base::print("提示：全局快捷键注册失败，可用 --config 打开设置。\n");
    }
    if (!shell_.InitStatusBar()) {
        base::printf("提示：状态栏图标创建失败，可用 {} 打开设置。\n",
                     keyReady && keyEverywhere ? hotkey : std::string("mivra-grammar --settings"));
    }
    monitoring_ = shell_.InitInputMonitor();
    lastMonitorTry_ = clock_.now();
    if (!monitoring_) {
        base::print("提示：输入活动监控安装失败（按键/点击不会淡出气泡）。\n");
    }

    trusted_ = ax::Trusted(platform_.accessibility);
    if (!trusted_) {
        for (const auto& line : platform::accessibilityHintLines()) base::printf("{}\n", line);
        ax::PromptTrust(platform_.accessibility);
        lastPrompt_ = clock_.now();
    }

    if (!config::IsBuiltin(cfg) && cfg.APIKey.empty()) {
        base::print("请先配置 API Key，已自动打开设置窗口…\n");
        window_.Show(store_.snapshot());
    }

    base::printf(
        "mivra-grammar 已启动：选中英文/中文（输入框/网页正文）并保持 {:g} "
        "秒自动纠正或翻译，输入英文短句（以 . ! ? 结尾）自动纠正。Ctrl+C 退出。\n",
        static_cast<double>(config::Millis(cfg.SelectDebounceMS).count()) / 1000.0);
    base::printf("配置文件: {}\n", config::Path());
    base::printf("模型请求发往: {}\n", config::DescribeDestination(cfg));
    base::printf("功能开关：剪贴板监控={}，打字检测={}，选中检测={}\n", cfg.ClipboardMonitor,
                 cfg.TypedCheck, cfg.SelectionCheck);
}

bool App::tick() {
    const base::Instant now = clock_.now();

    // 1. Native events. Reading on changes, runOnce already waited in the
    // native loop.
    if (onChanges_) {
        while (shell_.PumpEvents()) {
        }
    } else {
        shell_.PumpStep();
    }

    // 2. Input activity.
    if (shell_.ConsumeInputActivity()) {
        lastActivity_ = now;
        if (bubble_.Visible() && !bubble_.MouseInside()) bubble_.StartFadeOut();
    }

    // 3. Auto-hide.
    if (st_.hideAt && now > *st_.hideAt && st_.pendingTab.empty()) {
        st_.hideAt.reset();
        if (!bubble_.MouseInside()) bubble_.StartFadeOut();
    }

    // 4. A tab result that never came.
    if (!st_.pendingTab.empty() && now - st_.pendingSince > 15s) {
        st_.tabState[st_.pendingTab] = tabIdle;
        st_.pendingTab.clear();
        st_.hideAt = now + std::chrono::milliseconds(bubbleShowMS());
    }

    // 5. Accessibility permission.
    if (!trusted_) {
        if (ax::Trusted(platform_.accessibility)) {
            base::print("辅助功能权限已授权，开始工作。\n");
            trusted_ = true;
        } else if (isZero(lastPrompt_) || now - lastPrompt_ > 30s) {
            ax::PromptTrust(platform_.accessibility);
            lastPrompt_ = now;
        }
    }

    // Listening to keys needs a permission of its own (macOS Input
    // Monitoring), which may be granted while the program runs.
    if (!monitoring_ && now - lastMonitorTry_ >= kMonitorRetry) {
        lastMonitorTry_ = now;
        monitoring_ = shell_.InitInputMonitor();
        if (monitoring_) base::print("输入活动监控已启动。\n");
    }

    config::Config cfg = store_.snapshot();

    // 6. Clipboard: first the user's own content back after a paste, so
    // that the check below sees it as ours.
    shell_.GiveClipboardBack(now);
    checkApply(now);
    if (isZero(lastClipboardCheck_) || now - lastClipboardCheck_ >= 500ms) {
        lastClipboardCheck_ = now;
        if (cfg.ClipboardMonitor && !paused_ && !clipboardExcluded(cfg)) {
            pollClipboard(lastChangeCount_, clipboardLimits_, requests_, shell_,
                          platform_.accessibility);
        } else {
            lastChangeCount_ = shell_.ClipboardChangeCount();
        }
    }

    // 7. Focus poll. Paused, or with both triggers off, it only follows
    // which application has the focus, for the status menu; an excluded
    // application is read no further than its name.
    // Not while an application takes our paste: it may be waiting on us for
    // the clipboard, and a call into it would then wait out the call
    // timeout, leaving it without an answer all that while (browsers read a
    // paste in several requests, and give it up when the clipboard changes in
    // between).
    // Reading on reported changes leaves paused or excluded-application
    // sessions to the poll below, which knows them.
    selectDebounce_ = config::Millis(cfg.SelectDebounceMS);
    const bool reading = trusted_ && !shell_.HoldsUsersClipboard();
    if (reading && onChanges_ && !paused_ && cfg.ExcludedApps.empty()) {
        readOnChanges(cfg, now);
    } else if (reading) {
        if (isZero(lastFocusPoll_) || now - lastFocusPoll_ >= pollInterval(now)) {
            lastFocusPoll_ = now;
            if (paused_ || !(cfg.TypedCheck || cfg.SelectionCheck)) {
                noteFocusedApp(ax::FocusedAppName(platform_.accessibility, appNames_), cfg);
            } else {
                const std::vector<std::string>& excluded = cfg.ExcludedApps;
                // By the tail, as on reported changes: a large document costs
                // no more to poll than a small one.
                ax::TailSnapshot snap = ax::ReadFocusedTail(
                    platform_.accessibility, tailWindow(), appNames_,
                    [&excluded](std::string_view app) { return config::AppListed(excluded, app); });
                noteFocusedApp(snap.app, cfg);
                if (snap.drawn) noteDrawnText(snap.app);
                PollInput in{snap.text, snap.selection, snap.role,
                             snap.web,  snap.reason,    snap.element};
                in.length = snap.length;
                in.partial = !snap.whole;
                in.caret = snap.caret;
                // What was typed or selected during the pause is not news.
                if (primeAfterPause_ && in.skip == ax::SkipReason::None) prime(in, poll_);
                primeAfterPause_ = false;
                poll(in, pollSettings(cfg), seen_, requests_, poll_, now, platform_.accessibility,
                     sources_);
            }
        }
    }

    // 8. Fade.
    if (bubble_.FadeStep(now)) bubble_.Hide();

    // 9. Pointer crossings.
    int crossings = bubble_.ConsumeMouseEvents();
    if (crossings & 1) {
        bubble_.CancelFade();
        st_.hideAt.reset();
    }
    if ((crossings & 2) && st_.pendingTab.empty()) bubble_.StartFadeOut();

    // 10. UI events.
    std::uint32_t mask = shell_.PollEvents();
    if (mask & appkit::EvMenuExit) {
        base::print("状态栏菜单：退出。\n");
        return false;
    }
    if (mask & appkit::EvMenuSettings) openSettings();
    if (mask & appkit::EvMenuUserGuide) shell_.OpenURL(config::UserGuideURL());
    if (mask & appkit::EvMenuPause) setPaused(!paused_);
    if (mask & appkit::EvMenuExclude) excludeMenuTarget();
    handleUIEvents(mask);
    handleBubbleEvents(mask);

    // 11. The settings window follows its popup and focus.
    window_.PollProviderSelection();
    window_.RecheckFocus();

    // 12. Faster ticks while fading.
    tickPeriod_ = bubble_.Fading() ? 50ms : 100ms;
    nextTick_ = now + tickPeriod_;
    return true;
}

bool App::handleOneResult() {
    if (auto c = results_.tryTake()) {
        showCorrection(std::move(*c));
        return true;
    }
    if (auto a = actionResults_.tryTake()) {
        showAction(std::move(*a));
        return true;
    }
    if (auto r = loginResults_.tryTake()) {
        account_.applyLoginResult(*r, [this] { rebuildCompleter(); });
        return true;
    }
    return false;
}

base::Instant App::nextFocusRead() const {
    // While the application reports, the read its reports ask for stands in
    // for the safety read: typing without a pause would otherwise be read
    // every few seconds for nothing. Nor is there anything for it to find
    // when every press is seen and none came since the last read.
    // A lost accessibility bus is looked for again by reading, and so is its
    // return.
    const bool unseen = !shell_.SeesEveryPress() || isZero(lastFocusPoll_) ||
                        !platform_.accessibility.reachable() ||
                        (!isZero(lastActivity_) && lastActivity_ >= lastFocusPoll_);
    base::Instant next =
        changes_.any() || !unseen ? base::Instant::max() : lastFocusPoll_ + kSafetyPoll;
    auto take = [&](base::Instant t) { next = std::min(next, t); };
    // A text change is read once the user paused: the reported time is
    // when the pause began.
    if (changes_.text) take(changes_.textAt + debounce_);
    if (changes_.selection) take(changes_.selectionAt + selectDebounce_);
    // Typing moves the caret too; only a move on its own may have taken the
    // reader elsewhere.
    if (changes_.focus || (changes_.caret && !changes_.text)) take(changeSeenAt_ + kChangeSettle);
    // A change reported since the last read restarts the pause: the read at
    // its end sees the text anew, so the older pause would only read for
    // nothing in the middle of typing.
    if (poll_.textPending && !changes_.text) take(poll_.textChangedAt + debounce_);
    if (poll_.selectionPending && !changes_.selection)
        take(poll_.selectionChangedAt + selectDebounce_);
    return next;
}

void App::takeChanges(base::Instant now) {
    platform::Changes fresh = platform_.accessibility.takeChanges();
    if (!fresh.any()) return;
    if (!changes_.any()) changeSeenAt_ = now;
    if (fresh.text) {
        changes_.textAt = std::max(changes_.textAt, fresh.textAt);
        changes_.textSource = std::move(fresh.textSource);
    }
    if (fresh.selection) changes_.selectionAt = std::max(changes_.selectionAt, fresh.selectionAt);
    changes_.text |= fresh.text;
    changes_.selection |= fresh.selection;
    changes_.caret |= fresh.caret;
    if (fresh.focus) {
        changes_.focus = true;
        focusRead_ = false;
        reportsMissing_ = false;
    }
}

bool App::noteWake(base::Instant now) {
    // What a tick would do at once, rather than when due: UI events,
    // results, a visible bubble or window (input fades the bubble), a paste
    // under way and the trust check.
    if (shell_.EventsPending() || results_.size() > 0 || actionResults_.size() > 0 ||
        loginResults_.size() > 0 || bubble_.Visible() || window_.IsShown() || !trusted_ ||
        shell_.HoldsUsersClipboard() || applying_)
        return false;
    if (shell_.ConsumeInputActivity()) lastActivity_ = now;
    takeChanges(now);
    return true;
}

std::int64_t App::tailWindow() const {
    // Enough for the longest sentence accepted, and its terminator.
    return std::max<std::int64_t>(typedLimits_.MaxChars, 64) + 16;
}

PollSettings App::pollSettings(const config::Config& cfg) const {
    PollSettings s;
    s.typedDebounce = debounce_;
    s.typedLimits = typedLimits_;
    s.selectionLimits = selectionLimits_;
    s.webLimits = webLimits_;
    s.selectionDebounce = selectDebounce_;
    s.typedOn = cfg.TypedCheck;
    s.selectionOn = cfg.SelectionCheck;
    return s;
}

base::Duration App::pollInterval(base::Instant now) const {
    const bool active = !isZero(lastActivity_) && now - lastActivity_ <= 5s;
    return active ? base::Duration(300ms) : pollIdle_;
}

void App::readOnChanges(const config::Config& cfg, base::Instant now) {
    takeChanges(now);
    // The status menu names the application the focus is in.
    const bool focusMoved = changes_.focus || isZero(lastFocusPoll_);
    if (!trusted_ || !(cfg.TypedCheck || cfg.SelectionCheck)) {
        if (focusMoved) noteFocusedApp(ax::FocusedAppName(platform_.accessibility, appNames_), cfg);
        if (isZero(lastFocusPoll_)) lastFocusPoll_ = now;
        changes_ = {};
        return;
    }
    if (reportsMissing_) {
        // Read at the fixed reader's intervals, by the tail all the same.
        changes_ = {};
        if (now - lastFocusPoll_ < pollInterval(now)) return;
    } else if (!isZero(lastFocusPoll_) && now < nextFocusRead()) {
        return;
    }
    if (focusMoved) noteFocusedApp(ax::FocusedAppName(platform_.accessibility, appNames_), cfg);

    const bool reported = changes_.any();
    const bool withSelection = isZero(lastFocusPoll_) || changes_.selection || changes_.caret ||
                               changes_.focus || !reported;
    ax::TailSnapshot snap =
        ax::ReadFocusedTail(platform_.accessibility, tailWindow(), withSelection);
    if (snap.drawn) noteDrawnText(ax::FocusedAppName(platform_.accessibility, appNames_));
    PollInput in{snap.text, withSelection ? snap.selection : poll_.lastSelection, snap.role,
                 snap.web, snap.reason};
    in.element = snap.element;
    in.length = snap.length;
    in.partial = !snap.whole;
    in.caret = snap.caret;
    if (changes_.text) {
        in.textChangedAt = changes_.textAt;
        in.textChangedHere = !snap.element.empty() && changes_.textSource == snap.element;
    }
    if (changes_.selection) in.selectionChangedAt = changes_.selectionAt;

    // A change nobody reported, where this focus was read before: the
    // application's reports cannot be relied on; it is polled until the
    // focus moves.
    if (!reported && focusRead_ && !reportsMissing_ && poll_.lastReadWasTail() &&
        snap.reason == ax::SkipReason::None &&
        (snap.text != poll_.lastText || snap.length != poll_.lastLength ||
         snap.selection != poll_.lastSelection)) {
        reportsMissing_ = true;
        std::string app = ax::ReadFocusedContext(platform_.accessibility).app;
        if (reportsMissingLogged_.insert(app).second)
            base::printf("[dbg] 未收到变化通知，改为定时读取: app={}\n", base::quote(app));
    }

    if (primeAfterPause_ && snap.reason == ax::SkipReason::None) prime(in, poll_);
    primeAfterPause_ = false;

    poll(in, pollSettings(cfg), seen_, requests_, poll_, now, platform_.accessibility, sources_);
    lastFocusPoll_ = now;
    focusRead_ = true;
    changes_ = {};
}

base::Instant App::nextDeadline(base::Instant now) const {
    base::Instant next = now + (shell_.SeesEveryPress() ? kIdleSleep : kSafetyPoll);
    auto take = [&](base::Instant t) { next = std::min(next, t); };
    // Asked at every wake: the two facts it needs, not a copy of the whole
    // configuration.
    const auto [excluding, checking] = store_.read([](const config::Config& c) {
        return std::pair{!c.ExcludedApps.empty(), c.TypedCheck || c.SelectionCheck};
    });
    // States that pass quickly keep the fixed tick.
    if (!trusted_ || bubble_.Visible() || window_.IsShown() || shell_.HoldsUsersClipboard() ||
        !st_.pendingTab.empty())
        take(now + 100ms);
    if (bubble_.Fading()) take(now + 50ms);
    if (st_.hideAt) take(*st_.hideAt + 1ms);
    if (shell_.ClipboardChangeCount() != lastChangeCount_) take(lastClipboardCheck_ + 500ms);
    if (trusted_) {
        // The sessions the tick polls (see the focus poll there) poll at the
        // same intervals here.
        if (paused_ || excluding || reportsMissing_) {
            take(lastFocusPoll_ + pollInterval(now));
        } else if (checking) {
            take(nextFocusRead());
        }
    }
    return next;
}

bool App::runOnce() {
    base::Instant now = clock_.now();
    if (onChanges_) {
        if (results_.size() > 0 || actionResults_.size() > 0 || loginResults_.size() > 0) {
            // Results and ticks take turns, as below.
            if (++turn_ & 1) {
                handleOneResult();
                return true;
            }
            shell_.Pump(0);
            return tick();
        }
        const base::Instant due = nextDeadline(now);
        if (due <= now) {
            shell_.Pump(0);
            return tick();
        }
        shell_.Pump(std::chrono::duration<double>(due - now).count());
        // A wake before anything is due mostly carries a keystroke's reports
        // and its input activity: they are noted and the loop sleeps again,
        // as a whole tick for each would cost more than the reports do.
        const base::Instant woke = clock_.now();
        if (woke < due && noteWake(woke)) return true;
        return tick();
    }
    if (!nextTick_) nextTick_ = now;
    bool tickDue = now >= *nextTick_;
    bool resultReady = results_.size() > 0 || actionResults_.size() > 0 || loginResults_.size() > 0;
    if (!tickDue && !resultReady) {
        wake_->waitUntil(std::chrono::steady_clock::now() + (*nextTick_ - now));
        return true;
    }
    // No source is preferred: when both kinds are ready they take turns.
    ++turn_;
    if (resultReady && (!tickDue || (turn_ & 1))) {
        handleOneResult();
        return true;
    }
    return tick();
}

void App::run() {
    while (runOnce()) {
    }
    bubble_.Hide();
}

// ---- pause and excluded applications ----

void App::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (!paused) {
        primeAfterPause_ = true;
        // Reading on changes, the first read comes at once, as after a
        // focus change: a later one would take the typing after the pause
        // for what came before.
        if (!changes_.any()) changeSeenAt_ = clock_.now();
        changes_.focus = true;
    }
    shell_.SetPaused(paused);
    base::print(paused ? "已暂停检测（重启后恢复）。\n" : "已恢复检测。\n");
}

void App::noteDrawnText(const std::string& app) {
    // The reason line alone says nothing the user can act on; once per
    // application, what it means and what still works.
    if (!drawnHinted_.insert(app).second) return;
    base::printf(
        "提示：「{}」的文档由程序自己绘制，不向辅助功能提供文字，在其中输入的句子无法检查；"
        "可以复制要检查的文字（在设置中开启剪贴板监控）\n",
        app.empty() ? "当前应用" : app);
}

void App::noteFocusedApp(const std::string& app, const config::Config& cfg) {
    // Focus that goes nowhere (the status menu opening, a desktop click)
    // leaves the menu naming the application the user came from.
    if (!app.empty()) excludeTarget_ = app;
    // One already left alone needs no item; the settings may have changed
    // the list since.
    const bool listed = config::AppListed(cfg.ExcludedApps, excludeTarget_);
    shell_.SetExcludeTarget(listed ? "" : excludeTarget_);
}

bool App::clipboardExcluded(const config::Config& cfg) {
    if (cfg.ExcludedApps.empty() || !trusted_) return false;
    // Asked only when the clipboard moved: a copy made in an excluded
    // application is never read.
    if (shell_.ClipboardChangeCount() == lastChangeCount_) return false;
    return config::AppListed(cfg.ExcludedApps,
                             ax::FocusedAppName(platform_.accessibility, appNames_));
}

void App::excludeMenuTarget() {
    const std::string app = excludeTarget_;
    if (app.empty()) return;
    auto saved = store_.update([&app](config::Config& c) {
        if (config::AppListed(c.ExcludedApps, app)) return;
        c.ExcludedApps.push_back(app);
    });
    base::printf("已在「{}」中停用检测。\n", app);
    if (!saved) base::logf("保存失败: {}", saved.error().message());
    shell_.SetExcludeTarget("");
    // An open settings window shows the list as it was; its Save must not
    // undo this.
    window_.NoteExcludedApps(store_.snapshot().ExcludedApps);
}

// ---- presentation ----

void App::showBubble(std::string_view upper, std::string_view lower, bool green,
                     const std::vector<bubble::Span>& spans, int tabs, int active,
                     std::string_view label0, std::string_view label1) {
    bubble::Anchor anchor{{st_.rect.X, st_.rect.Y, st_.rect.W, st_.rect.H}, std::nullopt};
    const ax::Rect& t = st_.textRect;
    if (t != ax::Rect{}) anchor.text = bubble::Frame{t.X, t.Y, t.W, t.H};
    // What the bubble went beside, for a log that tells why it sat wrong.
    base::printf("[dbg] anchor element=({:g},{:g} {:g}x{:g}) text=({:g},{:g} {:g}x{:g})\n",
                 st_.rect.X, st_.rect.Y, st_.rect.W, st_.rect.H, t.X, t.Y, t.W, t.H);
    bubble_.Show(upper, lower, green, spans, anchor, tabs, active, label0, label1);
}

void App::showPlain(std::string_view text, int active) {
    showBubble(text, "", false, {}, tabOptsFor(st_, active).mask, active, "", "");
}

void App::showCorrection(correction c) {
    // Older requests' elements are of no use any more: their bubbles are gone.
    if (c.source.handle) sources_.dropBefore(c.source.handle);
    const base::Instant now = clock_.now();
    const auto showFor = std::chrono::milliseconds(bubbleShowMS());
    if (c.err) {
        base::logf("LLM: {}", c.err->message());
        c.tabCache.clear();
        c.tabState.clear();
        static_cast<correction&>(st_) = std::move(c);
        st_.en = llmErrText(*st_.err);
        st_.zh.clear();
        st_.tab = tabCorrect;
        st_.pendingTab.clear();
        showBubble(st_.en, "", false, {}, tabOptsFor(st_, tabCorrect).mask, tabCorrect, "", "");
        st_.hideAt = now + showFor;
        return;
    }
    base::printf("[{}] {}\n", c.app, base::clipped(c.original));
    base::printf("  -> {}\n", base::clipped(c.corrected));
    c.tabCache = {{kTabCorrectKey, c.corrected}};
    c.tabState = {{kTabCorrectKey, tabReady}};
    static_cast<correction&>(st_) = std::move(c);
    st_.en = st_.corrected;
    st_.zh = st_.chinese;
    st_.tab = tabCorrect;
    st_.pendingTab.clear();
    std::vector<bubble::Span> spans = correctDiffs(st_);
    base::printf("[correct] original={} en={} zh={} green={} diffs={}\n",
                 base::quoteClipped(st_.original), base::quoteClipped(st_.en),
                 base::quoteClipped(st_.zh), st_.uncorrected, bubble::FormatSpans(spans));
    TabOpts o = tabOptsFor(st_, tabCorrect);
    showBubble(st_.en, st_.zh, st_.uncorrected, spans, o.mask, tabCorrect, o.label, o.label);
    st_.hideAt = now + showFor;
}

void App::showAction(llmAction a) {
    if (a.src != st_.original) return;
    const base::Instant now = clock_.now();
    const auto showFor = std::chrono::milliseconds(bubbleShowMS());
    if (a.err) {
        base::logf("LLM: {}", a.err->message());
        st_.tabState[kTabAnalyzeKey] = tabIdle;
        if (st_.pendingTab == kTabAnalyzeKey) {
            st_.pendingTab.clear();
            st_.hideAt = now + showFor;
        }
        if (bubble_.Visible() && st_.tab == tabAnalyze) {
            st_.en = llmErrText(*a.err);
            st_.zh.clear();
            showPlain(st_.en, tabAnalyze);
        }
        return;
    }
    st_.tabCache[kTabAnalyzeKey] = a.text;
    st_.tabState[kTabAnalyzeKey] = tabReady;
    if (st_.pendingTab == kTabAnalyzeKey) st_.pendingTab.clear();
    if (bubble_.Visible() && st_.tab == tabAnalyze) {
        st_.en = a.text;
        st_.zh.clear();
        showPlain(st_.en, tabAnalyze);
        st_.hideAt = now + showFor;
    }
}

// ---- bubble actions ----

void App::openSettings() { window_.Open(store_.snapshot()); }

void App::handleBubbleEvents(std::uint32_t mask) {
    if (mask & appkit::EvTabCorrect) {
        switchTab(tabCorrect);
    } else if (mask & appkit::EvTabAnalyze) {
        switchTab(tabAnalyze);
    } else if (mask & appkit::EvApplyRow0) {
        applyRow(0);
    } else if (mask & appkit::EvApplyRow1) {
        applyRow(1);
    } else if (mask & appkit::EvBubbleCopy) {
        // An empty copy would wipe whatever the user had on the clipboard.
        if (!st_.en.empty()) {
            shell_.CopyToPasteboard(st_.en);
            base::print("已复制到剪贴板\n");
        }
    } else if (mask & appkit::EvBubbleClose) {
        bubble_.Hide();
    } else if (mask & appkit::EvBubbleSettings) {
        openSettings();
    }
}

void App::switchTab(int tab) {
    const base::Instant now = clock_.now();
    const std::string key = tabKey(tab);
    st_.tab = tab;
    TabOpts o = tabOptsFor(st_, tab);
    st_.hideAt.reset();
    if (tab == tabCorrect) {
        st_.pendingTab.clear();
        st_.en = st_.tabCache[kTabCorrectKey];
        st_.zh = st_.chinese;
        std::vector<bubble::Span> spans = correctDiffs(st_);
        showBubble(st_.en, st_.zh, st_.uncorrected, spans, o.mask, tabCorrect, o.label, o.label);
        st_.hideAt = now + std::chrono::milliseconds(bubbleShowMS());
        return;
    }
    int state = st_.tabState.contains(key) ? st_.tabState[key] : tabIdle;
    if (state == tabLoading) {
        st_.en = "加载中…";
        st_.zh.clear();
        showPlain(st_.en, tabAnalyze);
        return;
    }
    if (state == tabReady) {
        st_.en = st_.tabCache[key];
        st_.zh.clear();
        showPlain(st_.en, tabAnalyze);
        st_.hideAt = now + std::chrono::milliseconds(bubbleShowMS());
        return;
    }
    st_.tabState[key] = tabLoading;
    st_.pendingTab = key;
    st_.pendingSince = now;
    st_.en = "加载中…";
    st_.zh.clear();
    showPlain(st_.en, tabAnalyze);
    llmAction a;
    a.kind = actionAnalyze;
    a.text = st_.original;
    a.src = st_.original;
    if (!actionRequests_.tryPut(std::move(a))) {
        st_.tabState[key] = tabIdle;
        st_.pendingTab.clear();
        st_.en = "请求队列繁忙，请重试";
        st_.zh.clear();
        showPlain(st_.en, tabAnalyze);
    }
}

void App::applyRow(int row) {
    const std::string text = row == 1 ? st_.zh : st_.en;
    if (st_.original.empty() || text.empty()) return;
    if (st_.clipboard) {
        shell_.CopyToPasteboard(text);
        bubble_.SetRowButtonTitle(row, "Copied");
        base::print("已复制到剪贴板\n");
        return;
    }
    if (st_.web) {
        shell_.CopyToPasteboard(text);
        base::print("网页内容不可写回，当前结果已复制到剪贴板\n");
        bubble_.Hide();
        return;
    }
    // One write at a time: the bubble hides at the first click anyway.
    if (applying_) return;
    startApply(text);
}

void App::refuseApply(std::string_view logLine, std::string_view shown) {
    base::printf("{}\n", logLine);
    // Said in the bubble, not just logged: the user clicked and nothing
    // changed in their text.
    showPlain(shown, tabCorrect);
    st_.hideAt = clock_.now() + kRefusalShown;
}

void App::settleTyping(const platform::Element& element) {
    // Keys that reached the application just before the hold may still be
    // on their way through it: wait until its text and caret stand still.
    if (opts_.typingSettle <= base::Duration::zero()) return;
    auto read = [&] { return std::pair{element.textLength(), element.selectionAt()}; };
    const auto start = std::chrono::steady_clock::now();
    auto last = read();
    while (std::chrono::steady_clock::now() - start < opts_.typingSettle) {
        std::this_thread::sleep_for(opts_.typingSettle / 8);
        auto next = read();
        if (next == last && std::chrono::steady_clock::now() - start >= opts_.typingSettle / 4)
            break;
        last = std::move(next);
    }
}

void App::startApply(const std::string& text) {
    ApplyJob job;
    job.element = sources_.take(st_.source.handle);
    job.original = st_.original;
    const ax::Target target =
        ax::FindTarget(platform_.accessibility, job.element.get(), st_.source);
    if (!target.alive) {
        refuseApply("应用失败：原文所在的输入框已不存在", "原文所在的输入框已关闭，未写入");
        return;
    }
    if (!target.focused && target.focusInOtherApp) {
        refuseApply("应用失败：焦点已在其他应用，未写入", "焦点已在其他应用，未写入");
        return;
    }
    platform::Element& element = *job.element;
    // The paste's arrival is told by the application's own report of the
    // change; a reader that polls asks for the reports from its first Apply.
    if (!onChanges_ && !applyWatch_) applyWatch_ = platform_.accessibility.watchChanges();
    // The user's keys wait while their text is being changed under them;
    // they are typed, in order, once the change is in and the caret back.
    job.held = target.focused && shell_.HoldKeys();
    if (job.held) settleTyping(element);
    const auto length = element.textLength();
    auto change = length
                      ? ax::PlanChange(element, job.original, text, st_.source.from, st_.source.to)
                      : std::nullopt;
    if (!change) {
        if (job.held) shell_.ReleaseKeys();
        refuseApply("应用失败：未找到原文（内容可能已变化）", "原文已改动，未写入");
        return;
    }
    job.change = std::move(*change);
    job.lengthBefore = *length;
    if (auto sel = element.selectionAt()) job.caret = sel->second;
    ignoreOwnWrite(text, {job.change.oldPart, job.change.newPart});
    bubble_.Hide();

    // Focused: a paste over just the changed words, which applications keep
    // as one edit (one undo takes the correction back) with the formatting
    // around it. A paste cannot delete, and goes wherever the selection
    // really is, so it is only sent over a selection that reads back.
    const ax::Change& c = job.change;
    if (target.focused && !c.newPart.empty() && element.selectAt(c.partFrom, c.partTo)) {
        const auto placed = element.selectionAt();
        if (placed && *placed == std::pair{c.partFrom, c.partTo}) {
            shell_.PasteText(c.newPart);
            job.pastedAt = clock_.now();
            job.readAt = job.pastedAt;
            applying_ = std::move(job);
            return;
        }
    }
    // Elsewhere (the user moved on to another element of the same
    // application), or where no paste can do it: the range edit in place.
    finishApply(job, writeInPlace(job));
}

bool App::writeInPlace(ApplyJob& job) {
    return ax::WriteChange(*job.element, job.change, job.lengthBefore, job.original,
                           opts_.writeSettle);
}

void App::finishApply(ApplyJob& job, bool written) {
    platform::Element& element = *job.element;
    if (job.caret) {
        // Where the user's typing left the caret, moved by the change: the
        // held keys go on from there.
        const std::int64_t at = written ? ax::MapCaret(*job.caret, job.change) : *job.caret;
        if (job.held || written) element.selectAt(at, at);
    }
    if (job.held) shell_.ReleaseKeys();
    job.held = false;
    if (written) {
        base::print("已应用\n");
        poll_.undoable = job.original;
        poll_.undoableUntil = clock_.now() + kUndoWindow;
    } else {
        refuseApply("应用失败：该输入框未接受写入，原文未改动", "该输入框未接受写入，原文未改动");
    }
}

void App::checkApply(base::Instant now) {
    if (!applying_) return;
    ApplyJob& job = *applying_;
    if (shell_.PasteFetched()) job.fetched = true;
    // The application may be waiting on us for the paste: it is asked
    // nothing until it reports a change of its text, or for too long.
    takeChanges(now);
    const bool reported = changes_.text && changes_.textAt > job.readAt;
    const base::Duration waited = now - job.pastedAt;
    // An application that fetched the paste is acting on it, and may show
    // it late (a clipboard bridge may fetch it too, without pasting): it
    // gets longer, unless the user's keys are waiting.
    const base::Duration limit =
        job.held ? kApplyHoldLimit : (job.fetched ? kPasteLandWaitFetched : kApplyHoldLimit);
    if (!reported && waited < limit) return;
    job.readAt = now;
    platform::Element& element = *job.element;
    if (ax::ShowsChange(element, job.change, job.lengthBefore)) {
        ApplyJob done = std::move(job);
        applying_.reset();
        finishApply(done, true);
        return;
    }
    if (waited < limit) return;
    ApplyJob done = std::move(job);
    applying_.reset();
    if (ax::ShowsSource(element, done.change, done.lengthBefore, done.original)) {
        // Not taken: the text is as it was, so it is written in place.
        base::print("[dbg] 粘贴未生效，改用辅助功能写回\n");
        finishApply(done, writeInPlace(done));
        return;
    }
    if (done.caret) element.selectAt(*done.caret, *done.caret);
    if (done.held) shell_.ReleaseKeys();
    done.held = false;
    refuseApply("应用失败：粘贴后内容与预期不符（内容可能已变化）", "粘贴未按预期生效");
}

void App::ignoreOwnWrite(const std::string& written, std::vector<std::string> selections) {
    // What we wrote is not the user's typing: the typed trigger must not
    // send it back as a new sentence, nor the selection trigger the source
    // we select for a paste.
    if (seen_.size() + 2 > kSeenLimit) seen_.clear();
    seen_.insert(langdet::Hash(written));
    seen_.insert(langdet::Hash(langdet::ExtractSentence(written)));
    selections.push_back(st_.original);
    selections.push_back(written);
    poll_.ownSelections = std::move(selections);
}

// ---- settings events ----

void App::handleUIEvents(std::uint32_t mask) {
    if (mask & appkit::EvHotkey) openSettings();
    if (mask & appkit::EvProviderChanged) window_.OnProviderChanged();
    if (mask & appkit::EvPaneBasic) window_.OnTabChanged(0);
    if (mask & appkit::EvPaneLLM) window_.OnTabChanged(1);
    // A form that cannot work stays open, its fault marked, and is not saved.
    if ((mask & appkit::EvSettingsSave) && window_.CheckForm()) {
        auto saved = store_.update([this](config::Config& c) { window_.Apply(c); });
        if (!saved) {
            base::logf("保存失败: {}", saved.error().message());
        } else {
            base::printf("配置已保存并热生效: {}\n", config::Path());
            base::printf("模型请求发往: {}\n", config::DescribeDestination(store_.snapshot()));
            storeCompleter(buildCompleter());
        }
        window_.Close();
    }
    // Save and Cancel in one tick close the window once.
    if ((mask & appkit::EvSettingsCancel) && window_.IsShown()) window_.Close();
    if (mask & appkit::EvLogin) account_.startLogin(loginResults_);
    if (mask & appkit::EvLogout) {
        account_.handleLogout(&slot_, [this] { return buildCompleter(); });
    }
    if (mask & appkit::EvOpenPortal) shell_.OpenURL(window_.PortalURL());
    if (mask & appkit::EvShowQR) window_.OnQR();
    if (mask & appkit::EvExcludedClear) window_.OnClearExcluded();
}

// ---- configuration mode ----

void runConfigMode(platform::Platform platform, appkit::ShellServices& shell,
                   config::ConfigStore& store, const std::function<void()>& sleep) {
    settings::SettingsWindow window(platform.widgets, shell);
    base::Context root = base::Context::background().withCancel();
    TaskGroup tasks;
    Account account(window, store, tasks, root);
    LoginQueue queue(1);

    window.Show(store.snapshot());
    base::printf("配置文件: {}\n", config::Path());
    bool saved = false;
    for (;;) {
        shell.PumpStep();
        std::uint32_t flags = shell.PollEvents();
        if (flags & appkit::EvProviderChanged) window.OnProviderChanged();
        if (flags & appkit::EvPaneBasic) window.OnTabChanged(0);
        if (flags & appkit::EvPaneLLM) window.OnTabChanged(1);
        window.PollProviderSelection();
        if (flags & appkit::EvLogin) account.startLogin(queue);
        if (flags & appkit::EvLogout) account.handleLogout(nullptr, {});
        if (flags & appkit::EvOpenPortal) shell.OpenURL(window.PortalURL());
        if (flags & appkit::EvShowQR) window.OnQR();
        if (flags & appkit::EvExcludedClear) window.OnClearExcluded();
        if (auto r = queue.tryTake()) account.applyLoginResult(*r, {});
        if ((flags & appkit::EvSettingsSave) && window.CheckForm()) {
            auto s = store.update([&](config::Config& c) { window.Apply(c); });
            if (!s) {
                base::logf("保存失败: {}", s.error().message());
            } else {
                base::printf("已保存: {}\n", config::Path());
                saved = true;
            }
            window.Close();
        }
        if ((flags & appkit::EvSettingsCancel) && window.IsShown()) window.Close();
        if (!window.IsShown()) break;
        sleep();
    }
    if (saved) base::print("配置已更新，重新运行 mivra-grammar 生效。\n");
    root.cancel();
    queue.close();
    tasks.joinAll();
}

}  // namespace mivra::app
