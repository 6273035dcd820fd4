#include "ax/write.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "base/utf.hpp"

namespace mivra::ax {

using platform::Element;

Target FindTarget(platform::Accessibility& ax, const Element* element, const Source& source) {
    Target out;
    // A vanished element answers no length any more; a password field is
    // never written.
    if (!element || !element->textLength()) return out;
    if (element->role() == platform::Role::SecureTextField ||
        element->subrole() == platform::Role::SecureTextField)
        return out;
    out.alive = true;
    auto focused = ax.focusedElement();
    if (!focused) return out;
    if (!source.element.empty()) {
        auto text = FocusedTextElement(ax);
        if (text && text->identity() == source.element) {
            out.focused = true;
            return out;
        }
    }
    const std::string app = ApplicationOf(*focused);
    out.focusInOtherApp = !app.empty() && app != source.app;
    return out;
}

SharedEnds sharedEnds(std::string_view source, std::string_view replacement) {
    SharedEnds c;
    while (c.head < source.size() && c.head < replacement.size()) {
        const auto n = static_cast<std::size_t>(base::decodeAt(source, c.head).length);
        if (source.substr(c.head, n) != replacement.substr(c.head, n)) break;
        c.head += n;
    }
    // Walk back whole characters: a UTF-8 continuation byte never starts one.
    auto starts = [](std::string_view s, std::size_t i) {
        return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    };
    std::size_t kept = 0;
    while (kept < source.size() - c.head && kept < replacement.size() - c.head) {
        if (source[source.size() - 1 - kept] != replacement[replacement.size() - 1 - kept]) break;
        ++kept;
        if (starts(source, source.size() - kept)) c.tail = kept;
    }
    return c;
}

std::int64_t searchReach(std::int64_t sourceLength) {
    return std::max<std::int64_t>(64, 2 * sourceLength);
}

namespace {

// Whether `s` holds a character above U+FFFF (four bytes in UTF-8).
bool hasAstral(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xF8) == 0xF0; });
}

Change changeAt(std::int64_t from, std::string_view source, std::string_view replacement,
                platform::TextUnit unit) {
    Change c;
    c.unit = unit;
    c.from = from;
    c.to = from + platform::unitsOf(source, unit);
    const SharedEnds ends = sharedEnds(source, replacement);
    c.oldPart = std::string(source.substr(ends.head, source.size() - ends.head - ends.tail));
    c.newPart =
        std::string(replacement.substr(ends.head, replacement.size() - ends.head - ends.tail));
    c.partFrom = from + platform::unitsOf(source.substr(0, ends.head), unit);
    c.partTo = c.partFrom + platform::unitsOf(c.oldPart, unit);
    c.replacement = std::string(replacement);
    c.delta = platform::unitsOf(replacement, unit) - (c.to - c.from);
    return c;
}

}  // namespace

std::optional<Change> PlanChange(const Element& element, std::string_view source,
                                 std::string_view replacement, std::int64_t from, std::int64_t to) {
    if (source.empty() || from < 0 || to < from) return std::nullopt;
    // Both units count text without a character above U+FFFF alike; only
    // such a character makes the element's unit worth asking for (which
    // may cost a read of its whole text).
    std::optional<platform::TextUnit> known;
    auto unitFor = [&](std::initializer_list<std::string_view> texts) {
        if (known) return *known;
        for (std::string_view t : texts)
            if (hasAstral(t)) return *(known = element.textUnit());
        return platform::TextUnit::Utf16;
    };
    if (auto there = element.textAt(from, to); there && *there == source) {
        return changeAt(from, source, replacement, unitFor({source, replacement}));
    }
    const std::int64_t reach = searchReach(to - from);
    const std::int64_t lo = std::max<std::int64_t>(0, from - reach);
    auto around = element.textAt(lo, to + reach);
    if (!around) return std::nullopt;
    std::optional<std::int64_t> best;
    const platform::TextUnit unit = unitFor({*around, replacement});
    for (std::size_t at = around->find(source); at != std::string::npos;
         at = around->find(source, at + 1)) {
        const std::int64_t offset =
            lo + platform::unitsOf(std::string_view(*around).substr(0, at), unit);
        if (!best || std::llabs(offset - from) < std::llabs(*best - from)) best = offset;
    }
    if (!best) return std::nullopt;
    return changeAt(*best, source, replacement, unit);
}

bool ShowsChange(const Element& element, const Change& change, std::int64_t lengthBefore) {
    const auto length = element.textLength();
    if (!length || *length != lengthBefore + change.delta) return false;
    const auto now = element.textAt(change.from, change.to + change.delta);
    return now && *now == change.replacement;
}

bool ShowsSource(const Element& element, const Change& change, std::int64_t lengthBefore,
                 std::string_view source) {
    const auto length = element.textLength();
    if (!length || *length != lengthBefore) return false;
    const auto now = element.textAt(change.from, change.to);
    return now && *now == source;
}

std::int64_t MapCaret(std::int64_t caret, const Change& change) {
    if (caret >= change.to) return caret + change.delta;
    if (caret <= change.from) return caret;
    return change.to + change.delta;
}

bool WriteChange(Element& element, const Change& change, std::int64_t lengthBefore,
                 std::string_view source, base::Duration settle) {
    if (change.oldPart.empty() && change.newPart.empty()) return true;
    if (!element.editAt(change.partFrom, change.partTo, change.newPart)) {
        // Refused before anything happened, or half way: what reads now?
        if (ShowsSource(element, change, lengthBefore, source)) return false;
    }
    // An application may carry a write out after answering it (a browser
    // hands it on to its page process): read again for a while.
    const auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
        if (ShowsChange(element, change, lengthBefore)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ShowsSource(element, change, lengthBefore, source)) return false;
    // Half an edit (the deletion without the insertion): put the old words
    // back where the new ones should have gone.
    const auto length = element.textLength();
    if (length && *length == lengthBefore - (change.partTo - change.partFrom)) {
        element.editAt(change.partFrom, change.partFrom, change.oldPart);
    }
    return false;
}

}  // namespace mivra::ax
