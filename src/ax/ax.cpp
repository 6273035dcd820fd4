#include "ax/ax.hpp"

#include "ax/write.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "base/utf.hpp"
#include "langdet/langdet.hpp"

namespace mivra::ax {

using platform::Element;
using platform::Role;

namespace {

struct Found {
    std::unique_ptr<Element> element;
    bool web = false;
    // The focus is on a surface the application draws its text on itself
    // and never names (a word processor's document canvas): nothing to read.
    bool drawn = false;
};

bool isTextRole(Role role) {
    // A backend may name a password field by its role alone; it must still
    // stop the walk here so that the secure rule sees it.
    return role == Role::TextField || role == Role::TextArea || role == Role::SecureTextField;
}

// The focused element or its nearest text field/area within kAncestorLimit
// elements; failing that, the nearest web area among them.
std::optional<Found> findTextAncestor(std::unique_ptr<Element> current) {
    std::unique_ptr<Element> webArea;
    for (int i = 0; i < kAncestorLimit && current; ++i) {
        const Role role = current->role();
        if (isTextRole(role)) return Found{std::move(current), false};
        if (i == 0 && role == Role::Canvas) return Found{std::move(current), false, true};
        std::unique_ptr<Element> parent = i + 1 < kAncestorLimit ? current->parent() : nullptr;
        if (!webArea && role == Role::WebArea) webArea = std::move(current);
        current = std::move(parent);
    }
    if (webArea) return Found{std::move(webArea), true};
    return std::nullopt;
}

std::optional<Found> focusedTextElement(platform::Accessibility& ax) {
    auto focused = ax.focusedElement();
    if (!focused) return std::nullopt;
    return findTextAncestor(std::move(focused));
}

bool isSecure(const Element& element) {
    return element.role() == Role::SecureTextField || element.subrole() == Role::SecureTextField;
}

// Title of the first Application element from `start` upward.
std::string applicationName(const Element& start) {
    const Element* current = &start;
    std::unique_ptr<Element> holder;
    for (int i = 0; i < kAncestorLimit && current; ++i) {
        if (current->role() == Role::Application) return current->title().value_or("");
        if (i + 1 == kAncestorLimit) break;
        auto parent = current->parent();
        holder = std::move(parent);
        current = holder.get();
    }
    return "";
}

// Applications answer extents questions with zero boxes, boxes at the
// window's origin, or the position of a line scrolled out of view; only a
// box with height that lies within the element's own frame is believed.
// Without a frame (Firefox reports none for some fields) there is nothing
// to hold it against, and any box with height beats no position at all.
std::optional<Rect> believable(const std::optional<platform::Rect>& b, const Rect& frame) {
    if (!b) return std::nullopt;
    for (double v : {b->x, b->y, b->width, b->height}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(b->height > 0) || b->width < 0) return std::nullopt;
    if (!(frame.W > 0 && frame.H > 0)) return Rect{b->x, b->y, b->width, b->height};
    // A pixel of slack: toolkits round frames and glyph boxes differently.
    constexpr double slack = 1;
    if (b->x < frame.X - slack || b->y < frame.Y - slack ||
        b->x + b->width > frame.X + frame.W + slack ||
        b->y + b->height > frame.Y + frame.H + slack) {
        return std::nullopt;
    }
    return Rect{b->x, b->y, b->width, b->height};
}

std::optional<Rect> believableBounds(const Element& element, platform::TextRange range,
                                     const Rect& frame) {
    if (range.location < 0 || range.length < 0) return std::nullopt;
    return believable(element.textBounds(range), frame);
}

// The rectangle of the text a request is about: the range asked for (or the
// selection), else the caret's box.
Rect textRect(const Element& element, const Rect& frame, std::optional<Range> about,
              const Range& selection) {
    std::optional<Range> want = about;
    if (!want && selection.Has && selection.Len > 0) want = selection;
    if (want && want->Has && want->Len > 0) {
        if (auto r = believableBounds(element, {want->Loc, want->Len}, frame)) return *r;
    }
    if (selection.Has) {
        if (auto r = believableBounds(element, {selection.Loc + selection.Len, 0}, frame)) {
            return *r;
        }
    }
    return {};
}

}  // namespace

std::unique_ptr<Element> FocusedTextElement(platform::Accessibility& ax) {
    auto found = focusedTextElement(ax);
    if (!found || found->web || found->drawn) return nullptr;
    return std::move(found->element);
}

std::string_view String(SkipReason reason) {
    switch (reason) {
        case SkipReason::Secure:
            return "安全字段(密码框)";
        case SkipReason::NoText:
            return "应用不暴露辅助功能信息";
        case SkipReason::NotText:
            return "非文本输入域";
        case SkipReason::Excluded:
            return "已停用的应用";
        default:
            return "";
    }
}

bool Trusted(platform::Accessibility& ax) { return ax.isTrusted(false); }

bool PromptTrust(platform::Accessibility& ax) { return ax.isTrusted(true); }

namespace {

// The rules every snapshot keeps: nothing without a text element, nothing
// at all from a password field (checked before anything is read), no text
// from page content; `readText` fills the text of any other element.
template <typename ReadText>
void snapshotOf(const std::optional<Found>& found, bool withSelection, LightSnapshot& out,
                ReadText&& readText) {
    if (!found) {
        out.reason = SkipReason::NotText;
        return;
    }
    const Element& element = *found->element;
    if (found->drawn) {
        out.reason = SkipReason::NoText;
        out.drawn = true;
        out.role = element.rawRole();
        return;
    }
    if (isSecure(element)) {
        out.reason = SkipReason::Secure;
        return;
    }
    const bool webArea = element.role() == Role::WebArea;
    if (!webArea) readText(element);
    if (withSelection) out.selection = element.selectedText().value_or("");
    out.role = element.rawRole();
    out.element = element.identity();
    out.web = found->web;
    out.reason = (!out.text.empty() || webArea) ? SkipReason::None : SkipReason::NoText;
}

// The text before the caret, widened until it holds the whole sentence that
// ends there (a sentence longer than the widest read is refused as too
// long whatever comes before it).
std::optional<platform::CaretText> caretText(const Element& element, std::int64_t window);

LightSnapshot lightFrom(std::optional<Found> found) {
    LightSnapshot out;
    snapshotOf(found, true, out, [&out](const Element& element) {
        out.text = element.value().value_or("");
        if (out.text.empty())
            out.text = element.selectedText().value_or("");
        else
            out.caret = caretText(element, kCaretWindow);
    });
    return out;
}

}  // namespace

std::string ApplicationOf(const Element& start) {
    const Element* current = &start;
    std::unique_ptr<Element> holder;
    for (int i = 0; i < kAppWalkLimit && current; ++i) {
        if (current->role() == Role::Application) return current->title().value_or("");
        holder = current->parent();
        current = holder.get();
    }
    return "";
}

namespace {

// Whether the sentence cut from `tail` is the one the whole value gives: a
// boundary inside the tail ends what comes before it.
bool tailSettles(std::string_view tail) {
    const std::string_view t = langdet::trim(tail);
    return langdet::ExtractSentence(t).size() < t.size();
}

std::optional<platform::CaretText> caretText(const Element& element, std::int64_t window) {
    const std::int64_t first = std::max<std::int64_t>(window, 16);
    const std::int64_t stop = first * 16;
    std::optional<platform::CaretText> out;
    for (std::int64_t w = first;; w *= 4) {
        out = element.textBeforeCaret(w);
        if (!out || out->from <= 0 || w >= stop || tailSettles(out->text)) break;
    }
    return out;
}

}  // namespace

LightSnapshot ReadFocusedLight(platform::Accessibility& ax) {
    return lightFrom(focusedTextElement(ax));
}

std::string AppNames::nameOf(const Element& element) {
    std::string key = element.applicationKey();
    if (key.empty()) return ApplicationOf(element);
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
    // Applications come and go over a session; a stale entry costs nothing
    // but memory, which a bound keeps small.
    if (byKey_.size() >= 256) byKey_.clear();
    std::string name = ApplicationOf(element);
    // A walk that found nothing may have met a busy application: try again
    // next time rather than remember a wrong answer.
    if (!name.empty()) byKey_.emplace(std::move(key), name);
    return name;
}

LightSnapshot ReadFocusedLight(platform::Accessibility& ax, AppNames& names,
                               const std::function<bool(std::string_view app)>& excluded) {
    auto focused = ax.focusedElement();
    if (!focused) return lightFrom(std::nullopt);
    std::string app = names.nameOf(*focused);
    if (excluded && excluded(app)) {
        LightSnapshot out;
        out.reason = SkipReason::Excluded;
        out.app = std::move(app);
        return out;
    }
    LightSnapshot out = lightFrom(findTextAncestor(std::move(focused)));
    out.app = std::move(app);
    return out;
}

std::string FocusedAppName(platform::Accessibility& ax, AppNames& names) {
    auto focused = ax.focusedElement();
    return focused ? names.nameOf(*focused) : "";
}

namespace {

TailSnapshot tailFrom(std::optional<Found> found, std::int64_t window, bool withSelection) {
    TailSnapshot out;
    snapshotOf(found, withSelection, out, [&out, window](const Element& element) {
        // A sentence longer than the window is refused as too long whatever
        // comes before it, so the widening stops a little past that.
        const std::int64_t stop = std::max<std::int64_t>(window, 16) * 16;
        for (std::int64_t w = std::max<std::int64_t>(window, 16);; w *= 4) {
            auto tail = element.valueTail(w);
            if (!tail) break;
            out.length = tail->length;
            out.whole = tail->whole;
            out.text = std::move(tail->text);
            if (out.whole || w >= stop || tailSettles(out.text)) break;
        }
        if (out.text.empty()) {
            out.text = element.selectedText().value_or("");
            out.whole = true;
        } else {
            out.caret = caretText(element, window);
        }
    });
    return out;
}

}  // namespace

TailSnapshot ReadFocusedTail(platform::Accessibility& ax, std::int64_t window, bool withSelection) {
    return tailFrom(focusedTextElement(ax), window, withSelection);
}

TailSnapshot ReadFocusedTail(platform::Accessibility& ax, std::int64_t window, AppNames& names,
                             const std::function<bool(std::string_view app)>& excluded) {
    auto focused = ax.focusedElement();
    if (!focused) return tailFrom(std::nullopt, window, true);
    std::string app = names.nameOf(*focused);
    if (excluded && excluded(app)) {
        TailSnapshot out;
        out.reason = SkipReason::Excluded;
        out.app = std::move(app);
        return out;
    }
    TailSnapshot out = tailFrom(findTextAncestor(std::move(focused)), window, true);
    out.app = std::move(app);
    return out;
}

namespace {

// What a trigger reads of the element found: its application, frame,
// selection and whether it is page content.
ContextSnapshot contextOf(platform::Accessibility& ax, const Found& found) {
    ContextSnapshot out;
    const Element& element = *found.element;
    out.app = applicationName(element);
    if (element.role() == Role::WebArea) {
        // A whole page's frame would place the bubble nowhere useful.
        const auto pointer = ax.pointerPosition().value_or(platform::Point{});
        out.frame = Rect{pointer.x, pointer.y, 1, 1};
    } else if (auto frame = element.frame()) {
        out.frame = Rect{frame->x, frame->y, frame->width, frame->height};
    }
    if (auto range = element.selectedRange()) {
        out.selection = Range{true, range->location, range->length};
    }
    out.web = found.web;
    return out;
}

}  // namespace

ContextSnapshot ReadFocusedContext(platform::Accessibility& ax, std::optional<Range> about) {
    auto found = focusedTextElement(ax);
    if (!found || found->drawn) return {};
    ContextSnapshot out = contextOf(ax, *found);
    // Page content is placed at the pointer already.
    if (!out.web) out.text = textRect(*found->element, out.frame, about, out.selection);
    return out;
}

RequestContext ReadRequestContext(platform::Accessibility& ax, SourceElements& keep,
                                  std::optional<std::pair<std::int64_t, std::int64_t>> at,
                                  std::string_view expected) {
    RequestContext out;
    auto found = focusedTextElement(ax);
    if (!found || found->drawn) return out;
    Element& element = *found->element;
    out.ctx = contextOf(ax, *found);
    ContextSnapshot& ctx = out.ctx;
    if (!at) {
        if (auto sel = element.selectionAt(); sel && sel->second > sel->first) at = sel;
    }
    if (!ctx.web) {
        if (at && at->second > at->first) {
            if (auto box = believable(element.boundsAt(at->first, at->second), ctx.frame))
                ctx.text = *box;
        }
        if (ctx.text == Rect{})
            ctx.text = textRect(element, ctx.frame, std::nullopt, ctx.selection);
    }
    Source& src = out.source;
    src.element = element.identity();
    src.app = ctx.app;
    if (at) {
        src.from = at->first;
        src.to = at->second;
    }
    if (!expected.empty() && src.element != expected) return out;
    if (!ctx.web) src.handle = keep.keep(std::move(found->element));
    return out;
}

std::optional<CaretSentence> SentenceAtCaret(const platform::CaretText& caret) {
    const std::string sentence = langdet::ExtractSentence(caret.text);
    if (sentence.empty()) return std::nullopt;
    // Cut from the end, so its last occurrence is the one.
    const std::size_t at = caret.text.rfind(sentence);
    if (at == std::string::npos) return std::nullopt;
    CaretSentence out;
    out.text = sentence;
    out.from =
        caret.from + platform::unitsOf(std::string_view(caret.text).substr(0, at), caret.unit);
    out.to = out.from + platform::unitsOf(sentence, caret.unit);
    return out;
}

std::uint64_t SourceElements::keep(std::unique_ptr<platform::Element> element) {
    if (!element) return 0;
    if (kept_.size() >= kLimit) kept_.erase(kept_.begin());
    const std::uint64_t handle = next_++;
    kept_.emplace_back(handle, std::move(element));
    return handle;
}

std::unique_ptr<platform::Element> SourceElements::take(std::uint64_t handle) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->first != handle) continue;
        auto out = std::move(it->second);
        kept_.erase(it);
        return out;
    }
    return nullptr;
}

void SourceElements::dropBefore(std::uint64_t handle) {
    std::erase_if(kept_, [handle](const auto& entry) { return entry.first < handle; });
}

MousePosition MousePos(platform::Accessibility& ax) {
    const auto pointer = ax.pointerPosition();
    if (!pointer) return {};
    return {pointer->x, pointer->y};
}

}  // namespace mivra::ax
