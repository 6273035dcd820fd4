#pragma once
// The plain forward walk that ExtractSentence must agree with: decode the
// whole text, trim, and remember the last two boundaries. Deliberately simple
// and slow; the tests, the benchmarks and the fuzz target compare against it.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.hpp"
#include "langdet/langdet.hpp"

namespace mivra::langdet::reference {

struct Char {
    std::size_t pos;
    std::size_t len;
    char32_t cp;
};

inline std::vector<Char> decodeAll(std::string_view s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        base::Decoded d = base::decodeAt(s, i);
        out.push_back({i, static_cast<std::size_t>(d.length), d.cp});
        i += static_cast<std::size_t>(d.length);
    }
    return out;
}

inline std::string_view trim(std::string_view s) {
    std::vector<Char> chars = decodeAll(s);
    auto space = [](const Char& c) { return u_isUWhiteSpace(static_cast<UChar32>(c.cp)) != 0; };
    auto first = std::find_if_not(chars.begin(), chars.end(), space);
    if (first == chars.end()) return {};
    auto last = std::find_if_not(chars.rbegin(), chars.rend(), space);
    return s.substr(first->pos, last->pos + last->len - first->pos);
}

inline std::string ExtractSentence(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return {};
    const Char* last = nullptr;
    const Char* before = nullptr;
    std::vector<Char> chars = decodeAll(t);
    for (const Char& c : chars) {
        bool boundary =
            c.cp == U'\t' || c.cp == U'\n' || c.cp == U'\r' ||
            std::find(terminators.begin(), terminators.end(), c.cp) != terminators.end();
        if (boundary) {
            before = last;
            last = &c;
        }
    }
    if (last == nullptr) return std::string(t);
    std::string_view tail = trim(t.substr(last->pos + last->len));
    if (!tail.empty()) return std::string(tail);
    if (before == nullptr) return std::string(t);
    return std::string(trim(t.substr(before->pos + before->len)));
}

}  // namespace mivra::langdet::reference
