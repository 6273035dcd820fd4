#include "app/triggers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/utf.hpp"

namespace mivra::app {

using base::quote;

std::string dbgClip(std::string_view s) {
    std::size_t i = 0;
    int n = 0;
    while (i < s.size() && n < 80) {
        i += static_cast<std::size_t>(base::decodeAt(s, i).length);
        ++n;
    }
    if (i >= s.size()) return std::string(s);
    return std::string(s.substr(0, i)) + "…";
}

void submit(RequestQueue& requests, correction c) { (void)requests.tryPut(std::move(c)); }

bool judgeText(std::string_view s, bool typed, const langdet::Limits& lim, SeenSet& seen,
               bool skipDuplicateCheck) {
    langdet::Verdict v = typed ? langdet::Check(s, lim) : langdet::CheckSelection(s, lim);
    if (v != langdet::VerdictAccept) return false;
    if (skipDuplicateCheck) return true;
    std::string h = langdet::Hash(s);
    if (seen.contains(h)) return false;
    seen.insert(std::move(h));
    if (seen.size() > kSeenLimit) seen.clear();
    return true;
}

Judged judge(std::string_view text, const langdet::Limits& lim, SeenSet& seen) {
    Judged j;
    j.sentence = langdet::ExtractSentence(text);
    j.ok = judgeText(j.sentence, true, lim, seen, false);
    return j;
}

namespace {

// Whether `text` is what the last Apply replaced, back within the undo
// window; said once, and the exception ends there.
bool broughtBack(std::string_view text, pollState& st, base::Instant now) {
    if (st.undoable.empty() || now >= st.undoableUntil) return false;
    if (langdet::trim(text) != langdet::trim(st.undoable)) return false;
    base::printf("[dbg] 撤销恢复的原文，不再发送: {}\n", quote(dbgClip(text)));
    st.undoable.clear();
    return true;
}

void pollSelection(const PollInput& in, const PollSettings& s, RequestQueue& requests,
                   pollState& st, base::Instant now, platform::Accessibility& ax, SeenSet& seen,
                   ax::SourceElements& sources) {
    const std::string& sel = in.selection;
    if (!st.ownSelections.empty()) {
        // The selection may come and go while the application takes the
        // paste; only a selection of something else ends the exception.
        if (sel.empty() || std::ranges::find(st.ownSelections, sel) != st.ownSelections.end()) {
            st.lastSelection = sel;
            st.selectionPending = false;
            return;
        }
        st.ownSelections.clear();
    }
    if (sel.empty()) {
        if (!st.lastSelection.empty()) {
            st.lastSelection.clear();
            st.selectionPending = false;
        }
        return;
    }
    if (!s.selectionOn) {
        st.lastSelection.clear();
        st.selectionPending = false;
        return;
    }
    if (sel != st.lastSelection && broughtBack(sel, st, now)) {
        st.lastSelection = sel;
        st.selectionPending = false;
        return;
    }
    if (sel != st.lastSelection) {
        st.lastSelection = sel;
        st.selectionChangedAt = std::min(in.selectionChangedAt.value_or(now), now);
        st.selectionPending = true;
        base::printf("[dbg] 选中捕获: role={} isWeb={} bytes={} selection={}\n", quote(in.role),
                     in.isWeb, sel.size(), quote(dbgClip(sel)));
        return;
    }
    if (!st.selectionPending || now - st.selectionChangedAt < s.selectionDebounce) return;

    st.selectionPending = false;
    const langdet::Limits& lim = in.isWeb ? s.webLimits : s.selectionLimits;
    if (!judgeText(sel, false, lim, seen, true)) {
        base::printf("[dbg] 选中判定拒绝: isWeb={} len={}\n", in.isWeb, sel.size());
        return;
    }
    ax::RequestContext rc = ax::ReadRequestContext(ax, sources, std::nullopt);
    const ax::ContextSnapshot& ctx = rc.ctx;
    std::string lang = langdet::IsLatin(sel, lim.MinLangRatio) ? "" : "zh";
    base::printf("[dbg] 选中触发: lang={} app={}\n", quote(lang), quote(ctx.app));
    correction c;
    c.original = sel;
    c.app = ctx.app;
    c.rect = ctx.frame;
    c.textRect = ctx.text;
    c.selRange = ctx.selection;
    c.web = ctx.web;
    c.mode = modeSelection;
    c.lang = lang;
    c.source = std::move(rc.source);
    submit(requests, std::move(c));
}

// Takes the field's text in `in` as seen, with nothing pending.
void remember(const PollInput& in, pollState& st) {
    st.lastElement = in.element;
    st.lastText = in.text;
    st.lastLength = in.length;
    st.textPending = false;
}

void pollTyped(const PollInput& in, const PollSettings& s, RequestQueue& requests, pollState& st,
               base::Instant now, platform::Accessibility& ax, SeenSet& seen,
               ax::SourceElements& sources) {
    if (!s.typedOn) {
        remember(in, st);
        return;
    }
    // Text an element already held when it was first read is not typing: a
    // document opened, a field or a paragraph (Writer names each paragraph
    // apart) just focused would otherwise have its last sentence sent as
    // typed. Nor is a tail compared with a whole value: the reader moved
    // between polling and reading on changes (a pause, applications left
    // alone, an application without reports).
    // An element whose own change was reported is typed in, though: a
    // paragraph of a mail or document made by Return and typed into before
    // it was first read.
    const bool newElement = in.element != st.lastElement;
    if (newElement && in.textChangedHere && !in.element.empty() && in.length >= 0) {
        remember(in, st);
        st.textChangedAt = std::min(in.textChangedAt.value_or(now), now);
        st.textPending = true;
        if (now - st.textChangedAt < s.typedDebounce) return;
    } else if (newElement || (in.length >= 0) != st.lastReadWasTail()) {
        remember(in, st);
        return;
    }
    // A length is only compared with one read the same way.
    const bool lengthMoved = in.length >= 0 && st.lastLength >= 0 && in.length != st.lastLength;
    if (in.text != st.lastText || lengthMoved) {
        st.lastText = in.text;
        st.lastLength = in.length;
        st.textChangedAt = std::min(in.textChangedAt.value_or(now), now);
        st.textPending = true;
        // A reported change time may already lie a whole pause back.
        if (!in.textChangedAt || now - st.textChangedAt < s.typedDebounce) return;
    }
    if (!st.textPending || now - st.textChangedAt < s.typedDebounce) return;
    st.textPending = false;
    // The sentence the user finished where they type: in a one-line field
    // that is the end, in a document it may be any line.
    std::optional<ax::CaretSentence> at;
    if (in.caret) at = ax::SentenceAtCaret(*in.caret);
    if (!at) return;
    if (broughtBack(at->text, st, now)) return;
    if (!judgeText(at->text, true, s.typedLimits, seen, false)) return;
    ax::RequestContext rc =
        ax::ReadRequestContext(ax, sources, std::pair{at->from, at->to}, in.element);
    // The focus moved on between the read and now: that sentence is not
    // where the user is.
    if (!in.element.empty() && rc.source.element != in.element) return;
    correction c;
    c.original = std::move(at->text);
    c.app = rc.ctx.app;
    c.rect = rc.ctx.frame;
    c.textRect = rc.ctx.text;
    c.mode = modeTyped;
    c.source = std::move(rc.source);
    submit(requests, std::move(c));
}

}  // namespace

void prime(const PollInput& in, pollState& st) {
    remember(in, st);
    st.lastSelection = in.selection;
    st.selectionPending = false;
}

void poll(const PollInput& in, const PollSettings& s, SeenSet& seen, RequestQueue& requests,
          pollState& st, base::Instant now, platform::Accessibility& ax,
          ax::SourceElements& sources) {
    if (in.skip != ax::SkipReason::None) {
        if (in.skip != st.lastSkip) {
            base::printf("跳过: {}\n", ax::String(in.skip));
            st.lastSkip = in.skip;
        }
        // An empty field is seen here: what is typed into it next is typing.
        if (in.skip == ax::SkipReason::NoText &&
            (in.element != st.lastElement || (in.length >= 0) != st.lastReadWasTail())) {
            st.lastElement = in.element;
            st.lastText.clear();
            st.lastLength = in.length;
        }
        st.textPending = false;
        return;
    }
    st.lastSkip = ax::SkipReason::None;
    pollSelection(in, s, requests, st, now, ax, seen, sources);
    pollTyped(in, s, requests, st, now, ax, seen, sources);
}

void pollClipboard(std::int64_t& lastCount, const langdet::Limits& lim, RequestQueue& requests,
                   appkit::ShellServices& shell, platform::Accessibility& ax) {
    std::int64_t count = shell.ClipboardChangeCount();
    if (count == lastCount) return;
    lastCount = count;
    std::string text(langdet::trim(shell.ClipboardString()));
    if (text.empty()) {
        base::printf("[dbg] 剪贴板变化但读取为空（非文本或自身写入）: count={}\n", count);
        return;
    }
    if (langdet::CheckSelection(text, lim) != langdet::VerdictAccept) {
        base::printf("[dbg] 剪贴板判定拒绝: bytes={} text={}\n", text.size(), quote(dbgClip(text)));
        return;
    }
    std::string lang = langdet::IsLatin(text, lim.MinLangRatio) ? "" : "zh";
    base::printf("[dbg] 剪贴板触发: lang={} bytes={} text={}\n", quote(lang), text.size(),
                 quote(dbgClip(text)));
    ax::MousePosition m = ax::MousePos(ax);
    correction c;
    c.original = std::move(text);
    c.app = "Clipboard";
    c.rect = ax::Rect{m.x, m.y, 1, 1};
    c.mode = modeClipboard;
    c.clipboard = true;
    c.lang = lang;
    submit(requests, std::move(c));
}

}  // namespace mivra::app
