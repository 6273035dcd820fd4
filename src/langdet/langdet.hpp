#pragma once
// Text heuristics that decide whether a piece of text is worth a model
// request. Pure functions of their arguments: safe from any thread, never
// throw, and accept any byte sequence (ill-formed UTF-8 reads as U+FFFD).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mivra::langdet {

// Limits for one kind of text, passed by value.
struct Limits {
    std::int64_t MaxWords = 0;  // most words allowed
    std::int64_t MaxChars = 0;  // most UTF-8 bytes allowed after trimming
    std::int64_t MinWords = 0;  // least words required
    double MinKnownRatio = 0;   // least share of known English words; <= 0: no test
    double MinLangRatio = 0;    // Latin share that counts as English; <= 0: off
};

enum Verdict : int {
    VerdictReject = 0,      // not eligible
    VerdictIncomplete = 1,  // eligible words but no final ".", "!" or "?" (Check only)
    VerdictAccept = 2,      // eligible
};

// The characters that end a sentence (with tab, line feed and carriage return
// also boundaries for ExtractSentence).
inline constexpr std::array<char32_t, 8> terminators = {
    U'.', U'!', U'?', U';', U'\u3002', U'\uFF01', U'\uFF1F', U'\uFF1B',
};

// The common English words knownRatio counts, lower case, ASCII apostrophes.
const std::unordered_set<std::string_view>& knownWords();

// A full English word list (Debian's wamerican / wbritish): its lower-case
// words, two letters or longer, for a constant-time look-up. Entries with a
// capital (names, acronyms: "QWERTY") are left out, so that a word typed in
// lower case is known only as a common word.
class WordList {
  public:
    WordList() = default;
    // The words of every readable file among `paths`, one a line; missing
    // files are skipped (an empty list when none can be read).
    static WordList load(std::initializer_list<const char*> paths);
    // `word`: lower case, as knownRatio strips it.
    bool contains(std::string_view word) const;
    std::size_t size() const { return count_; }
    std::size_t longest() const { return longest_; }

  private:
    void add(std::string_view word);
    void grow();
    std::string_view at(std::uint32_t slot) const;

    // The words one after another, each ended by a line feed; the table holds
    // where each starts, plus one (0: an empty slot), open addressing.
    std::string text_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
    std::size_t longest_ = 0;
};

// The system's word lists, read on first use (from any thread) and kept.
const WordList& systemWords();

// Unicode White_Space.
bool isWhiteSpace(char32_t c);

// `s` without White_Space at either end.
std::string_view trim(std::string_view s);

// The sentence being typed at the end of a field's text. Costs time in
// proportion to the last two sentences, not to the whole field.
std::string ExtractSentence(std::string_view text);

// `s` holds a character of script Han, Hiragana, Katakana or Hangul.
bool HasCJK(std::string_view s);

// Share of ASCII letters among the characters that are not White_Space.
double latinRatio(std::string_view s);
// Share of Han characters among the characters that are not White_Space.
double hanRatio(std::string_view s);
// Share of words that, stripped of surrounding punctuation and lower-cased,
// are known English words: in knownWords() or in `extra`.
double knownRatio(std::string_view s, const WordList& extra);
// knownRatio against systemWords(); without a word list on the system only
// knownWords() counts.
double knownRatio(std::string_view s);

// Trimmed `s` ends with ".", "!" or "?".
bool IsComplete(std::string_view s);
// minRatio > 0 and latinRatio(s) >= minRatio.
bool IsLatin(std::string_view s, double minRatio);
// Number of maximal runs of non-White_Space characters.
std::int64_t wordCount(std::string_view s);

// Typed text: VerdictReject or VerdictAccept.
Verdict CheckFragment(std::string_view s, Limits lim);
// Typed sentence: as CheckFragment, then VerdictIncomplete without a final
// ".", "!" or "?".
Verdict Check(std::string_view s, Limits lim);
// Selections and pasteboard text in any language.
Verdict CheckSelection(std::string_view s, Limits lim);

// Fingerprint for duplicate suppression: the first 8 bytes of the SHA-256 of
// trimmed `s`, as 16 lower-case hex digits.
std::string Hash(std::string_view s);

}  // namespace mivra::langdet
