/*
 * Turns queued requests into results and picks what the bubble and the account pane display for
 * them. Both workers run the same loop: take a record, call the current model back-end under a
 * deadline, write cleaned text or an error into that same record, and pass it on. The remaining
 * functions work only from their arguments, so the same state or error gives the same text, label
 * or spans.
 */
#include "app/presenter.hpp"

#include "base/clean_text.hpp"
#include "llm/answers.hpp"
#include "llm/completer.hpp"
#include "llm/http.hpp"

namespace mivra::app {

void llmWorker(const CompleterSlot& slot, base::BoundedQueue<correction>& requests,
               ResultQueue& results, const base::Context& root) {
    while (auto next = requests.take()) {
        correction c = std::move(*next);
        base::Context ctx = root.withTimeout(kModelDeadline);
        // The shared pointer keeps this back-end alive until the call returns, even if the slot is
        // replaced meanwhile.
        std::shared_ptr<llm::Completer> completer = slot.load();
        if (!completer) continue;
        auto r = completer->Both(ctx, c.original);
        ctx.cancel();
        if (!r) {
            if (base::is(r.error(), llm::ErrSuperseded())) continue;
            c.err = r.error();
        } else {
            // Cleaned before anything reads them: the bubble, Copy and Apply
            // then all hand on the same text, and a result that differed only
            // by invisible characters counts as no change.
            c.corrected = base::cleanModelText(r->english, c.original);
            if (c.corrected.empty()) {
                c.err = base::Error("llm: 空响应");
            } else if (llm::outgrows(c.original, c.corrected) ||
                       llm::outgrows(c.original, r->chinese)) {
                // Nothing to apply: it would replace a sentence with pages.
                c.err = base::Error("llm: 答案过长 (" + std::to_string(c.corrected.size()) +
                                    " 字节，原文 " + std::to_string(c.original.size()) + " 字节)");
                // Cleared only after the message above has read its size.
                c.corrected.clear();
            } else if (c.lang == "zh") {
                // The sent text is itself the Chinese side, so the model's Chinese answer only
                // counts in the length check above.
                c.chinese = c.original;
            } else {
                c.chinese = base::cleanModelText(r->chinese, c.original);
                c.uncorrected = c.corrected == c.original;
            }
        }
        // A refused put ends the worker, and the result in hand is dropped.
        if (!results.put(std::move(c))) return;
    }
}

void llmActionWorker(const CompleterSlot& slot, ActionQueue& requests, ActionQueue& results,
                     const base::Context& root) {
    while (auto next = requests.take()) {
        llmAction a = std::move(*next);
        base::Context ctx = root.withTimeout(kModelDeadline);
        std::shared_ptr<llm::Completer> completer = slot.load();
        if (!completer) continue;
        auto r = completer->Analyze(ctx, a.text);
        ctx.cancel();
        if (!r) {
            if (base::is(r.error(), llm::ErrSuperseded())) continue;
            // On failure the text field still holds what was sent, so a reader has to look at err
            // first.
            a.err = r.error();
        } else if (std::string text = base::cleanModelText(*r, a.src, base::LineBreaks::keep);
                   text.empty()) {
            a.err = base::Error("llm: 空响应");
        } else {
            a.text = std::move(text);
        }
        if (!results.put(std::move(a))) return;
    }
}

std::string llmErrText(const base::Error& err) {
    if (base::is(err, llm::ErrInsufficientBalance())) return "余额不足，请到设置中友情捐献";
    if (base::is(err, llm::ErrRateLimited())) return "调用太频繁，请稍后重试";
    if (base::is(err, llm::ErrLoginExpired())) return "登录已过期，请重新登录";
    if (base::is(err, llm::ErrKeyRejected())) return "API Key 无效或无权使用该模型，请在设置中检查";
    if (base::is(err, llm::ErrNoAPIKey())) return "未设置 API Key，请在设置 → LLM 中填写";
    if (base::is(err, llm::ErrBadBaseURL()))
        return "Base URL 须以 http:// 或 https:// 开头，请在设置中修改";
    // Retrying cannot help: the setting has to change.
    if (base::is(err, llm::http::ErrUnusableProxy())) return "代理地址无法使用，请在设置中修改";
    return "加载失败，请重试";
}

TabOpts tabOptsFor(const bubbleState& st, int tab) {
    TabOpts o;
    o.mask = st.lang == "zh" ? 1 : 3;
    // An error outranks the clipboard case: a clipboard request on the Correct tab gets "Copy",
    // but an empty label once it has failed.
    if (st.err || tab != tabCorrect) {
        o.label.clear();
    } else if (st.clipboard) {
        o.label = "Copy";
    } else {
        o.label = "Apply";
    }
    return o;
}

std::vector<bubble::Span> correctDiffs(const bubbleState& st) {
    // Spans index into the corrected text, so none are given while en holds something else.
    if (st.tab != tabCorrect || st.uncorrected || st.en != st.corrected) return {};
    return bubble::DiffSpans(st.original, st.en);
}

std::string loginErrText(const base::Error& err) {
    const std::string& text = err.message();
    // The last marker counts: "a (b): c (d): bad code" yields "bad code", the 3 below being the
    // marker's length.
    auto pos = text.rfind("): ");
    if (pos == std::string::npos) return "登录失败，请检查网络或稍后重试";
    return text.substr(pos + 3);
}

}  // namespace mivra::app
