#include "langdet/langdet.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdio>

#include "base/utf.hpp"

namespace mivra::langdet {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// White_Space of the ASCII range, taken from ICU once, so the common case
// costs one table read. Built on first use: callers may run before main.
const std::array<bool, 128>& asciiSpace() {
    static const std::array<bool, 128> table = [] {
        std::array<bool, 128> t{};
        for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = u_isUWhiteSpace(c);
        return t;
    }();
    return table;
}

// Calls f(cp) for every character of `s`, ill-formed bytes as U+FFFD. f
// returns false to stop early.
template <class F>
void eachChar(std::string_view s, F f) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            if (!f(static_cast<char32_t>(b))) return;
            continue;
        }
        base::Decoded d = base::decodeAt(s, i);
        i += static_cast<std::size_t>(d.length);
        if (!f(d.cp)) return;
    }
}

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool isScript(char32_t c, UScriptCode want) {
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(static_cast<UChar32>(c), &err);
    return U_SUCCESS(err) && sc == want;
}

bool isHan(char32_t c) { return c >= 0x80 && isScript(c, USCRIPT_HAN); }

bool isCJK(char32_t c) {
    if (c < 0x80) return false;
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(static_cast<UChar32>(c), &err);
    if (U_FAILURE(err)) return false;
    return sc == USCRIPT_HAN || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA ||
           sc == USCRIPT_HANGUL;
}

// Characters ExtractSentence cuts at besides the terminators.
bool isLineBoundary(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r'; }

// UTF-8 forms of the terminators above U+007F (all of them below U+10000).
struct Encoded {
    std::array<char, 4> bytes{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

constexpr Encoded encode(char32_t c) {
    Encoded e;
    if (c < 0x800) {
        e.bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        e.size = 2;
    } else {
        e.bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F))};
        e.size = 3;
    }
    return e;
}

constexpr auto kWideTerminators = [] {
    std::array<Encoded, terminators.size()> out{};
    std::size_t n = 0;
    for (char32_t t : terminators) {
        if (t >= 0x80) out[n++] = encode(t);
    }
    return out;
}();

bool isAsciiBoundary(unsigned char b) {
    char32_t c = b;
    return isLineBoundary(c) ||
           std::find(terminators.begin(), terminators.end(), c) != terminators.end();
}

// The width in bytes of a sentence boundary that ends exactly at byte `end`
// of `t`, or 0. Every boundary is ASCII or a character whose lead byte cannot
// be a trail byte, so a byte match here is always the character a forward
// decode sees at that place: the backward scan agrees with the forward walk
// even on ill-formed input.
std::size_t boundaryEndingAt(std::string_view t, std::size_t end) {
    auto last = static_cast<unsigned char>(t[end - 1]);
    if (last < 0x80) return isAsciiBoundary(last) ? 1 : 0;
    if (!isContinuation(last)) return 0;
    for (const Encoded& e : kWideTerminators) {
        std::string_view enc = e.view();
        if (!enc.empty() && end >= enc.size() && t.substr(end - enc.size(), enc.size()) == enc) {
            return enc.size();
        }
    }
    return 0;
}

struct Boundary {
    std::size_t pos = 0;
    std::size_t width = 0;
    bool found = false;
};

// The last boundary of t[0, end).
Boundary lastBoundaryBefore(std::string_view t, std::size_t end) {
    for (std::size_t e = end; e > 0; --e) {
        if (std::size_t w = boundaryEndingAt(t, e)) return {e - w, w, true};
    }
    return {};
}

}  // namespace

bool isWhiteSpace(char32_t c) {
    if (c < 0x80) return asciiSpace()[c];
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        base::Decoded d = base::decodeAt(s, b);
        if (!d.valid || !isWhiteSpace(d.cp)) break;
        b += static_cast<std::size_t>(d.length);
    }
    std::size_t e = s.size();
    while (e > b) {
        // Find where the last character starts: a byte that is not a trail
        // byte always starts a character when decoding forwards, so decoding
        // from there gives the same character the forward walk would.
        std::size_t p = e - 1;
        int back = 0;
        while (p > b && back < 3 && isContinuation(static_cast<unsigned char>(s[p]))) {
            --p;
            ++back;
        }
        if (isContinuation(static_cast<unsigned char>(s[p]))) break;  // stray trail byte
        base::Decoded d = base::decodeAt(s, p);
        if (p + static_cast<std::size_t>(d.length) != e || !d.valid || !isWhiteSpace(d.cp)) break;
        e = p;
    }
    return s.substr(b, e - b);
}

std::string ExtractSentence(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return {};
    // Fields can be whole documents and this runs at every poll: look only at
    // the end, back to the second-to-last boundary at most.
    Boundary last = lastBoundaryBefore(t, t.size());
    if (!last.found) return std::string(t);
    std::string_view tail = trim(t.substr(last.pos + last.width));
    if (!tail.empty()) return std::string(tail);
    Boundary before = lastBoundaryBefore(t, last.pos);
    if (!before.found) return std::string(t);
    return std::string(trim(t.substr(before.pos + before.width)));
}

bool HasCJK(std::string_view s) {
    bool found = false;
    eachChar(s, [&](char32_t c) {
        found = isCJK(c);
        return !found;
    });
    return found;
}

namespace {

struct ScriptCounts {
    std::int64_t counted = 0;  // characters that are not white space
    std::int64_t latin = 0;    // ASCII letters
    std::int64_t han = 0;      // script Han
};

template <bool kCountHan>
ScriptCounts countScripts(std::string_view s) {
    ScriptCounts n;
    eachChar(s, [&](char32_t c) {
        if (isWhiteSpace(c)) return true;
        ++n.counted;
        if (isAsciiLetter(c)) {
            ++n.latin;
        } else if constexpr (kCountHan) {
            if (isHan(c)) ++n.han;
        }
        return true;
    });
    return n;
}

double ratio(std::int64_t part, std::int64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Punctuation knownRatio strips from both ends of a word.
constexpr std::u32string_view kWordEdgePunct =
    U".,!?;:()[]{}'\"\u201C\u201D\u2018\u2019\u2026\u2014-";

bool isWordEdgePunct(char32_t c) { return kWordEdgePunct.find(c) != std::u32string_view::npos; }

std::size_t longestKnownWord() {
    static const std::size_t n = [] {
        std::size_t m = 0;
        for (std::string_view w : knownWords()) m = std::max(m, w.size());
        return m;
    }();
    return n;
}

// Whether one word (its characters in `word`) is a known word once stripped
// and lower-cased. `scratch` is reused between words.
bool isKnown(const std::u32string& word, std::string& scratch, const WordList& extra) {
    std::size_t lo = 0, hi = word.size();
    while (lo < hi && isWordEdgePunct(word[lo])) ++lo;
    while (hi > lo && isWordEdgePunct(word[hi - 1])) --hi;
    if (lo == hi) return false;
    // A lower-case letter takes at least one byte: longer words cannot match.
    if (hi - lo > std::max(longestKnownWord(), extra.longest())) return false;
    scratch.clear();
    for (std::size_t k = lo; k < hi; ++k) {
        char32_t c = word[k];
        if (c < 0x80) {
            scratch.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
        } else {
            base::appendUtf8(scratch, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        }
    }
    return knownWords().contains(scratch) || extra.contains(scratch);
}

// FNV-1a: short words, spread well enough for a table kept half empty.
std::uint32_t hashOf(std::string_view w) {
    std::uint32_t h = 2166136261u;
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

bool commonWord(std::string_view w) {
    if (w.size() < 2) return false;
    for (char c : w)
        if (c >= 'A' && c <= 'Z') return false;
    // The lists are UTF-8 (a few accented words); anything else is skipped.
    std::size_t i = 0;
    while (i < w.size()) {
        base::Decoded d = base::decodeAt(w, i);
        if (!d.valid || u_isupper(static_cast<UChar32>(d.cp))) return false;
        i += static_cast<std::size_t>(d.length);
    }
    return true;
}

}  // namespace

WordList WordList::load(std::initializer_list<const char*> paths) {
    WordList out;
    for (const char* path : paths) {
        std::FILE* f = std::fopen(path, "rb");
        if (!f) continue;
        std::string all;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
        std::fclose(f);
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string_view w(all.data() + start, end - start);
            if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
            if (commonWord(w) && !out.contains(w)) out.add(w);
            start = end + 1;
        }
    }
    out.text_.shrink_to_fit();
    return out;
}

std::string_view WordList::at(std::uint32_t slot) const {
    const std::size_t from = slot - 1;
    return std::string_view(text_.data() + from, text_.find('\n', from) - from);
}

bool WordList::contains(std::string_view word) const {
    if (slots_.empty() || word.size() > longest_) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hashOf(word) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return false;
        if (at(slot) == word) return true;
    }
}

void WordList::grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t slot : old) {
        if (slot == 0) continue;
        std::size_t i = hashOf(at(slot)) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void WordList::add(std::string_view word) {
    // At most half full: a miss ends after a slot or two.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const auto slot = static_cast<std::uint32_t>(text_.size() + 1);
    text_.append(word);
    text_.push_back('\n');
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hashOf(word) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
    ++count_;
    longest_ = std::max(longest_, word.size());
}

const WordList& systemWords() {
    // Either spelling is English; a system with neither list keeps the
    // common-word rule alone.
    static const WordList words =
        WordList::load({"/usr/share/dict/american-english", "/usr/share/dict/british-english"});
    return words;
}

double latinRatio(std::string_view s) {
    ScriptCounts n = countScripts<false>(s);
    return ratio(n.latin, n.counted);
}

double hanRatio(std::string_view s) {
    ScriptCounts n = countScripts<true>(s);
    return ratio(n.han, n.counted);
}

double knownRatio(std::string_view s) { return knownRatio(s, systemWords()); }

double knownRatio(std::string_view s, const WordList& extra) {
    std::int64_t words = 0, known = 0;
    std::u32string word;
    std::string scratch;
    auto endWord = [&] {
        if (word.empty()) return;
        ++words;
        if (isKnown(word, scratch, extra)) ++known;
        word.clear();
    };
    eachChar(s, [&](char32_t c) {
        if (isWhiteSpace(c)) {
            endWord();
        } else {
            word.push_back(c);
        }
        return true;
    });
    endWord();
    return ratio(known, words);
}

bool IsComplete(std::string_view s) {
    std::string_view t = trim(s);
    if (t.empty()) return false;
    char last = t.back();
    return last == '.' || last == '!' || last == '?';
}

bool IsLatin(std::string_view s, double minRatio) {
    return minRatio > 0 && latinRatio(s) >= minRatio;
}

std::int64_t wordCount(std::string_view s) {
    std::int64_t n = 0;
    bool inWord = false;
    eachChar(s, [&](char32_t c) {
        bool space = isWhiteSpace(c);
        if (!space && !inWord) ++n;
        inWord = !space;
        return true;
    });
    return n;
}

namespace {

// Typed text must be mostly Latin letters whatever the configured ratio.
constexpr double kTypedLatinRatio = 0.6;

bool tooLong(std::string_view t, const Limits& lim) {
    return static_cast<std::int64_t>(t.size()) > lim.MaxChars;
}

Verdict wordsWithin(std::string_view t, const Limits& lim) {
    std::int64_t n = wordCount(t);
    return n >= lim.MinWords && n <= lim.MaxWords ? VerdictAccept : VerdictReject;
}

}  // namespace

Verdict CheckFragment(std::string_view s, Limits lim) {
    std::string_view t = trim(s);
    if (t.empty()) return VerdictReject;
    // Every failed test gives the same verdict, so the cheap length test runs
    // first and keeps the scans below to sentence-sized texts.
    if (tooLong(t, lim)) return VerdictReject;
    if (HasCJK(t)) return VerdictReject;
    if (latinRatio(t) < kTypedLatinRatio) return VerdictReject;
    if (lim.MinKnownRatio > 0 && knownRatio(t) < lim.MinKnownRatio) return VerdictReject;
    return wordsWithin(t, lim);
}

Verdict Check(std::string_view s, Limits lim) {
    Verdict v = CheckFragment(s, lim);
    if (v != VerdictAccept) return v;
    return IsComplete(s) ? VerdictAccept : VerdictIncomplete;
}

Verdict CheckSelection(std::string_view s, Limits lim) {
    std::string_view t = trim(s);
    if (t.empty()) return VerdictReject;
    if (tooLong(t, lim)) return VerdictReject;
    if (lim.MinLangRatio > 0) {
        // Neither an ASCII letter nor a Han character: nothing to correct or
        // translate.
        bool letterOrHan = false;
        eachChar(t, [&](char32_t c) {
            letterOrHan = isAsciiLetter(c) || isHan(c);
            return !letterOrHan;
        });
        if (!letterOrHan) return VerdictReject;
    }
    return wordsWithin(t, lim);
}

std::string Hash(std::string_view s) {
    std::string_view t = trim(s);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(t.data(), t.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
        return {};
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    for (int i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace mivra::langdet
